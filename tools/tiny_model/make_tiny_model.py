#!/usr/bin/python3
"""Writes a tiny llama-architecture GGUF model with random weights, for tests.

    PYTHONPATH=<llama.cpp>/gguf-py /usr/bin/python3 make_tiny_model.py OUTPUT.gguf

Two layers, 64-wide embeddings, F32, a SentencePiece-style vocabulary of a few hundred pieces
with byte fallback (so any text tokenizes), about 0.4 MB. llama-server loads it in a blink and
answers completions with nonsense: enough to drive a real server in tests.

The bytes never change: every weight comes from a SplitMix64 stream of our own, keyed by the
tensor's name and the element's index (numpy's generators may change their streams between
releases), and the file is written to a temporary name beside OUTPUT and renamed into place.
"""

import os
import sys

import numpy as np

import gguf

N_LAYERS = 2
N_EMBD = 64
N_FF = 128
N_HEAD = 4
N_HEAD_KV = 2
CONTEXT_LENGTH = 512
SEED = 0x6272656E766F  # "brenvo"

MASK64 = (1 << 64) - 1


def name_key(name: str) -> int:
    """FNV-1a of the tensor's name, so each tensor has its own stream whatever the order."""
    h = 0xCBF29CE484222325
    for byte in name.encode():
        h = ((h ^ byte) * 0x100000001B3) & MASK64
    return h


def splitmix64(counters: np.ndarray) -> np.ndarray:
    """The SplitMix64 finaliser applied to each counter (uint64, wrapping arithmetic)."""
    z = counters * np.uint64(0x9E3779B97F4A7C15)
    z = (z ^ (z >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
    z = (z ^ (z >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
    return z ^ (z >> np.uint64(31))


def uniform(name: str, shape: tuple[int, ...], scale: float) -> np.ndarray:
    """Values in [-scale, scale), each from the top 24 bits of one SplitMix64 output: every
    step is exact or correctly rounded, so the same float32 comes out on every machine."""
    count = int(np.prod(shape))
    base = np.uint64((SEED ^ name_key(name)) & MASK64)
    with np.errstate(over="ignore"):
        counters = base + np.arange(1, count + 1, dtype=np.uint64)
        bits = splitmix64(counters) >> np.uint64(40)
    unit = bits.astype(np.float64) / float(1 << 24)
    return ((unit * 2.0 - 1.0) * scale).astype(np.float32).reshape(shape)


def vocabulary() -> tuple[list[str], list[float], list[int]]:
    tokens: list[str] = ["<unk>", "<s>", "</s>"]
    types = [gguf.TokenType.UNKNOWN, gguf.TokenType.CONTROL, gguf.TokenType.CONTROL]
    scores = [0.0, 0.0, 0.0]
    for byte in range(256):
        tokens.append(f"<0x{byte:02X}>")
        types.append(gguf.TokenType.BYTE)
        scores.append(0.0)
    pieces = ["\u2581"] + [chr(c) for c in range(33, 127)] + ["\u2581" + chr(c) for c in range(ord("a"), ord("z") + 1)]
    for rank, piece in enumerate(pieces):
        tokens.append(piece)
        types.append(gguf.TokenType.NORMAL)
        scores.append(-float(rank + 1))
    return tokens, scores, [int(t) for t in types]


def write_model(path: str) -> None:
    tokens, scores, types = vocabulary()
    head_dim = N_EMBD // N_HEAD
    n_embd_kv = head_dim * N_HEAD_KV

    writer = gguf.GGUFWriter(path, "llama")
    writer.add_name("brenvo tiny llama")
    writer.add_context_length(CONTEXT_LENGTH)
    writer.add_embedding_length(N_EMBD)
    writer.add_block_count(N_LAYERS)
    writer.add_feed_forward_length(N_FF)
    writer.add_head_count(N_HEAD)
    writer.add_head_count_kv(N_HEAD_KV)
    writer.add_rope_dimension_count(head_dim)
    writer.add_layer_norm_rms_eps(1e-5)
    writer.add_file_type(gguf.LlamaFileType.ALL_F32)
    writer.add_vocab_size(len(tokens))

    writer.add_tokenizer_model("llama")
    writer.add_token_list(tokens)
    writer.add_token_scores(scores)
    writer.add_token_types(types)
    writer.add_unk_token_id(0)
    writer.add_bos_token_id(1)
    writer.add_eos_token_id(2)
    writer.add_add_bos_token(True)
    writer.add_add_space_prefix(True)

    def matrix(name: str, rows: int, columns: int) -> None:
        # numpy's (rows, columns) is GGUF's (columns, rows): the input width comes first there.
        writer.add_tensor(name, uniform(name, (rows, columns), 1.0 / np.sqrt(columns)))

    def ones(name: str, size: int) -> None:
        writer.add_tensor(name, np.ones(size, dtype=np.float32))

    writer.add_tensor("token_embd.weight", uniform("token_embd.weight", (len(tokens), N_EMBD), 1.0))
    for layer in range(N_LAYERS):
        block = f"blk.{layer}"
        ones(f"{block}.attn_norm.weight", N_EMBD)
        matrix(f"{block}.attn_q.weight", N_EMBD, N_EMBD)
        matrix(f"{block}.attn_k.weight", n_embd_kv, N_EMBD)
        matrix(f"{block}.attn_v.weight", n_embd_kv, N_EMBD)
        matrix(f"{block}.attn_output.weight", N_EMBD, N_EMBD)
        ones(f"{block}.ffn_norm.weight", N_EMBD)
        matrix(f"{block}.ffn_gate.weight", N_FF, N_EMBD)
        matrix(f"{block}.ffn_up.weight", N_FF, N_EMBD)
        matrix(f"{block}.ffn_down.weight", N_EMBD, N_FF)
    ones("output_norm.weight", N_EMBD)
    # No output.weight: the output projection shares the token embeddings.

    writer.write_header_to_file()
    writer.write_kv_data_to_file()
    writer.write_tensors_to_file()
    writer.close()


def main() -> int:
    if len(sys.argv) != 2:
        print("usage: make_tiny_model.py OUTPUT.gguf", file=sys.stderr)
        return 2
    output = sys.argv[1]
    temporary = f"{output}.tmp-{os.getpid()}"
    try:
        write_model(temporary)
        os.replace(temporary, output)
    finally:
        if os.path.exists(temporary):
            os.unlink(temporary)
    return 0


if __name__ == "__main__":
    sys.exit(main())
