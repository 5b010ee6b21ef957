#!/usr/bin/env python3
"""Writes the seed corpora under tests/fuzz/corpus/ (run again after changing a seed here).

Each target's seeds are a few ordinary inputs and the inputs of every fault found in its reader,
named "fault-*". The files are committed; this script only says how they were made."""

import gzip
import io
import os
import shutil
import tarfile

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")


def deep(depth, inner=""):
    return "[" * depth + inner + "]" * depth


def shape_under(limit, head, repeated, tail):
    """head, then `repeated` as often as keeps the text within `limit` bytes, then tail."""
    count = (limit - len(head) - len(tail)) // len(repeated)
    return head + repeated * count + tail


def tar_gz(entries, mtime=1700000000, corrupt=None):
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w", format=tarfile.GNU_FORMAT) as tar:
        for name, kind, data in entries:
            info = tarfile.TarInfo(name)
            info.mtime = mtime
            if kind == "dir":
                info.type, info.mode = tarfile.DIRTYPE, 0o755
                tar.addfile(info)
            elif kind == "link":
                info.type, info.linkname = tarfile.SYMTYPE, data
                tar.addfile(info)
            else:
                info.mode, info.size = kind, len(data)
                tar.addfile(info, io.BytesIO(data))
    packed = gzip.compress(raw.getvalue(), mtime=0)
    return corrupt(packed) if corrupt else packed


SEEDS = {
    "settings_yaml": {
        "zh": "locale:\n  preference: zh\n",
        "en-flow": "locale: {preference: en}\n",
        "others-beside": "theme: dark\nlocale:\n  other: [1, 2]\n  preference: zh\nwindow: {w: 1}\n",
        "repeated-locale": "locale:\n  preference: zh\nlocale:\n  preference: en\n",
        "two-documents": "locale:\n  preference: zh\n---\nlocale:\n  preference: en\n",
        "tag-and-alias": "base: &b {preference: zh}\nlocale: *b\nother: !!str 1\n",
        "block-scalar": "locale:\n  preference: |\n    zh\n",
        "unclosed": "locale: [unclosed\n",
        "deep": deep(3000),
        "fault-flow-entry": ",",
        "fault-flow-entry-after-blank": " ,",
        "fault-flow-entry-after-comment": "# c\n,",
        "fault-flow-entry-in-second-document": "a: 1\n---\n,",
        "fault-flow-entry-after-tag": "!a ,",
        "fault-flow-entry-after-anchor": "&a ,",
        # Just under the 1 MiB read limit, each read into a document tree: seconds of work and
        # hundreds of MB held, on the window's main thread.
        "fault-flow-empty-pairs": shape_under(1024 * 1024, "[", ":,", "]"),
        "fault-flow-empty-entries": shape_under(1024 * 1024, "[", ",", "]"),
        "fault-flow-plain-list": shape_under(1024 * 1024, "[", "a,", "a]"),
        "fault-flow-pairs-beside-locale": "locale: {preference: zh}\nx: " + shape_under(1024 * 1024 - 40, "{", "a: b, ", "a: b}") + "\n",
        # As the runtime's YAML 1.2 writers save a value: a line separator left in plain text, raw
        # controls in quoted text, an escaped lone surrogate, and "%TAG" in comments, which YAML 1.1
        # refused or read as no language.
        "fault-line-separator": "locale:\n  preference: zh\nrecent:\n  title: first\u2028second\n",
        "fault-language-with-a-line-separator": "locale:\n  preference: zh\u2028\n",
        "fault-quoted-controls": "locale:\n  preference: zh\nraw: \"a\x7fb\x90c\ufffed\"\n",
        "fault-lone-surrogate": "locale:\n  preference: en\ndraft: \"x\\ud800y\"\n",
        "fault-tag-in-comments": "".join("# %%TAG !t%d! tag:example.com,2000:\n" % i for i in range(100))
                                 + "locale:\n  preference: zh\n",
    },
    "json_records": {
        "package-json": '{\n  "name": "zelk-profile-brenvo",\n  "private": true,\n  "dependencies": {"left-pad": "1.3.0"},\n'
                        '  "zelk": {"profile": {"bundles": ["mine", 7, "zelkmarket"]}}\n}\n',
        "outer-manifest": '{"schemaVersion":2,"runtimeId":"linux-x64-lite-0123456789abcdef0123","target":"linux-x64",'
                          '"runtimeEdition":"lite","archiveSha256":"' + "ab" * 32 + '","archiveSize":1234}',
        "runtime-manifest": '{"schemaVersion": 2, "runtimeId": "id", "target": "linux-x64", "runtimeEdition": "full", '
                            '"localInference": {"llamaCppRelease": "b6000", "llamaServer": "llama/llama-server"}, '
                            '"versions": {"node": "24.19.0", "pnpm": "10.34.10", "zelk": "0.1.1", "brenvoPlugin": "0.1.0"}, '
                            '"entries": {"node": "bin/node", "zelk": "z.js", "pnpm": "p.cjs", "brenvoPlugin": "lib/b"}}',
        "installed-marker": '{"schemaVersion":2,"runtimeId":"r","target":"linux-x64","runtimeEdition":"lite",'
                            '"archiveSha256":"' + "cd" * 32 + '","archiveSize":5,"installedAtUnix":1700000000}',
        "installation": '{\n  "schemaVersion": 1,\n  "modelId": "m",\n  "installedAtUnix": 42,\n  "files": [\n'
                        '    {"role": "model", "fileName": "model.gguf", "size": 16464440224, "sha256": "' + "0" * 64 + '"}\n  ]\n}',
        "lease": '{"schemaVersion":1,"ownerId":"4242-1700000000000000000","ownerPid":4242,"llamaPid":4343,'
                 '"processStartedAtUnix":1700000000,"executable":"/rt/tools/llama/llama-server","modelId":"m",'
                 '"createdAtUnix":1700000001}',
        "duplicate-member": '{"a": 1, "a": 2}',
        "byte-order-mark": "\ufeff{}",
        "trailing-nul": "{}\0x",
        "numbers": '[0, -1, 18446744073709551615, 18446744073709551616, 1e400, -0.0, 1.5e-7]',
        "at-the-nesting-limit": '{"a": ' + deep(511) + '}',
        # 20,000 levels: rewritten pretty-printed, this grew to 800 MB.
        "fault-deep-package-json": '{"name": "zelk-profile-brenvo", "deep": ' + deep(20000) + '}\n',
        # Inside the nesting limit, 32 KiB of elements 510 deep: pretty-printed, 16 MB, past the
        # read limit of every later start-up.
        "fault-deep-package-json-inside-the-limit": shape_under(32768, '{"name": "zelk-profile-brenvo", "deep": ' + "[" * 509,
                                                                "[],", "[]" + "]" * 509 + "}\n"),
        # Wide and shallow: pretty-printed in full, a few times larger.
        "wide-package-json": '{"name": "zelk-profile-brenvo", "dependencies": {' +
                             ", ".join('"p%d": "1.0.%d"' % (i, i) for i in range(2000)) + '}}\n',
    },
    "page_message": {
        "invoke": '{"secret":"s","page":"brenvo://localhost/index.html","command":"startup_locale","args":{}}',
        "with-url": '{"secret":"s","page":"brenvo://localhost/index.html","command":"open_external_url","args":{"url":"https://example.com/"}}',
        "bytes": '{"secret":"s","page":"brenvo://localhost/index.html","command":"record_client_error","bytes":[1,2,255]}',
        "wrong-secret": '{"secret":"x","page":"brenvo://localhost/index.html","command":"zelk_status","args":{}}',
        "without-page": '{"secret":"s","command":"zelk_status","args":{}}',
        "repeated-member": '{"secret":"s","page":"brenvo://localhost/index.html","command":"a","command":"zelk_status"}',
        "at-the-nesting-limit": '{"secret":"s","page":"brenvo://localhost/index.html","command":"c","args":' + deep(511) + '}',
        # Copied recursively, 100,000 levels overflowed the stack.
        "fault-deep-args": '{"secret":"s","page":"brenvo://localhost/index.html","command":"zelk_status","args":' + deep(100000) + '}',
    },
    "catalog": {
        "built-in": open(os.path.join(HERE, "..", "..", "resources", "model-catalog.json"), encoding="utf-8").read(),
        "nested-past-the-limit": '{"schemaVersion": 1, "models": ' + deep(600) + '}',
        "not-an-object": "[]",
        "repeated-model-member": '{"schemaVersion": 1, "schemaVersion": 1}',
    },
    "redaction": {
        "yaml": "providers:\n  openai:\n    apiKey: sk-live-123\n    baseUrl: https://api.example\n",
        "flow": "plugins: {\n  id: hub, apiKey: sk-2,\n  name: n\n}\nnext: v\n",
        "secret-collection": "apiKey: {\n  a: b\n}\nnext: v\n",
        "nested-flow": "a: {b: [{secret: s1}, {ok: v}], c: {password: {x: y}}, d: e}\n",
        "quotes": "- {id: hub, \"token\": \"a,b}\", name: 'x'}\n- 'it''s': \"a\\\"b\"\n",
        "headers": "headers:\n  - \"Authorization: Bearer abc\"\n  - 'authorization:Basic Zm9v'\n",
        "json": '{\n  "name": "p",\n  "tokens": ["a", {"k": "b"}],\n  "api\\u004bey": "x",\n  "cmd": "curl -H \\"authorization:Basic Zm9v\\" u"\n}\n',
        "unclosed": "apiKey: [\n  sk-abc,\n  sk-def\n",
        "block": "credentials:\n  user: bob\n  list:\n    - a\n\nother: x\r\nsecret: |\n  s\n",
        # One long line of flow collections: each was parsed again from the line's start.
        "fault-flow-collections-on-one-line": ":{}" * 100000,
        "fault-unclosed-secret-collections": "apiKey: {\n" * 20000,
        # Secrets whose values went on below their key's line, or were printed by the runtime.
        "fault-continued-scalars": 'apiKey: sk-live-part1\n  sk-live-AAAA1111\ntoken: "sk-live-part1\n  sk-live-AAAA1111"\nsecret: \'sk-live-part1\nsk-live-AAAA1111\'\n- password: sk-1\n  name: foo\n',
        "fault-cr-line-ends": 'x: 1\rapiKey: sk-live-AAAA1111\rtokens:\r- sk-live-AAAA1111\r',
        "fault-escaped-keys": '"api\\x4bey": sk-live-AAAA1111\n\'x\': {"\\u0074oken": sk-live-AAAA1111}\n"\\U0000006bey": sk-live-AAAA1111\n',
        "fault-explicit-keys": '? apiKey\n: sk-live-AAAA1111\n- ? token\n  :\n    sk-live-AAAA1111\nx: {? secret\n  : sk-live-AAAA1111}\n',
        "fault-flow-continued": 'x: {apiKey: sk-live-part1\n  sk-live-AAAA1111}\napiKey:\n  {a: b,\nc: sk-live-AAAA1111}\n',
        "fault-printed-configuration": 'Error: bad config { apiKey: \'sk-live-AAAA1111\', model: \'x\' }\nMODEL_API_KEY=sk-live-AAAA1111\nproxy https://user:sk-live-AAAA1111@proxy/\n\'{\\"token\\":\\"sk-live-AAAA1111\\"}\'\n',
        "fault-properties-above-the-value": 'apiKey: !!str\n  sk-live-AAAA1111\ntoken: &k\n  sk-live-AAAA1111\nsecret: &s !!seq [\nsk-live-AAAA1111]\ntokens: !!seq\n- sk-live-AAAA1111\n',
        "fault-sequence-at-the-keys-column": 'tokens:\n- sk-live-AAAA1111\na:\n  tokens:\r\n  - name: x\r\n    value: sk-live-AAAA1111\r\n  - |\n    sk-live-AAAA1111\n  b: 1\n',
        # What Node prints of a config and of failures, and the profile files' other shapes.
        "node-config": "{\n  apiKeys: { providerA: 'sk-live-A1' },\n  tokens: [ 'sk-live-B2' ],\n  m: Map(1) { 'k' => 'v' },\n"
                       "  privateKey: '-----BEGIN PRIVATE KEY-----\\n' +\n    'MIIEvQ\\n' +\n    '-----END PRIVATE KEY-----\\n'\n}\n",
        "node-failures": "Error: spawn /x ENOENT\n  spawnargs: [ '--port', '8080', '--api-key', 'sk-live-A1' ]\n"
                         "Error: Command failed: node p.js --api-key sk-live-A1\ncurl -H 'x-api-key: sk' https://u:p/w@h/?X-Amz-Signature=s&a=1\n",
        "profile-args-env": "args:\n  - --api-key\n  - sk-live-A1\nenv:\n  - name: API_KEY\n    value: sk-live-B2\n"
                            "flow: [--token, x, {name: PASSWD, value: y}]\n",
        "profile-json-shapes": '{"args": ["--api-key", "sk"], "env": [{"value": "v", "name": "API_KEY"}], '
                               '"tokens": {"sk-a": 1, "sk-b": 2}, "scripts": {"start": "API_KEY=sk node s"}, '
                               '"dependencies": {"x": "git+https://sk@github.com/o/x.git"}}\n',
        # A colour's "[" inside a secret's object opened a collection that never closed.
        "fault-colour-inside-a-secret-object": "  apiKeys: {\n    a: \x1b[32m'sk-live-A1'\x1b[39m\n  },\n  model: \x1b[32m'x'\x1b[39m\n",
    },
    "url": {
        "http": "http://Example.COM",
        "https-path": "https://example.com/a b/../c?q=1#f",
        "idn": "https://bücher.example/",
        "ipv4": "http://0x7f.1/",
        "ipv6": "http://[::ffff:127.0.0.1]:8080/",
        "userinfo": "https://user:pa%20ss@host:443/p",
        "mailto": "mailto:someone@example.com",
        "file": "file:///etc/passwd",
        "javascript": "javascript:alert(1)",
        "relative": "example.com",
        "bad-port": "http://h:99999/",
        "non-special": "web+demo:/.//not-a-host/",
        "percent-host": "http://%41.com/",
    },
    "proc": {
        "stat": "4242 (my (odd) name) S 1 4242 4242 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 123456 1000 10 "
                "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n",
        "status": "Name:\tnode\nUmask:\t0022\nState:\tS (sleeping)\nUid:\t1000\t1000\t1000\t1000\n",
        "proc-stat": "cpu  1 2 3 4\nbtime 1700000000\nprocesses 4242\n",
        "tcp": "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
               "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 123456 1 0 100 0 0 10 0\n"
               "   1: 00000000:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 123457 1 0 100 0 0 10 0\n",
        "tcp6": "   0: 00000000000000000000000000000000:1F90 00000000000000000000000000000000:0000 0A 00000000:00000000 "
                "00:00000000 00000000  1000        0 223456 1 0 100 0 0 10 0\n"
                "   1: 0000000000000000FFFF00000100007F:1F90 00000000000000000000000000000000:0000 0A 00000000:00000000 "
                "00:00000000 00000000  1000        0 223457 1 0 100 0 0 10 0\n",
        "exe": "/usr/bin/node (deleted)",
    },
    "download_answer": {
        "rest": "100 1000\nbytes 100-999/1000",
        "unknown-total": "100 1000\nbytes 100-999/*",
        "other-start": "100 1000\nbytes 0-999/1000",
        "case-and-blanks": "5 10\nBYTES   5-9/10",
        "past-u64": "1 18446744073709551615\nbytes 1-18446744073709551614/18446744073709551616",
        "length": "0 10\n10",
        "signs": "1 10\nbytes +1-9/10",
    },
    "bridge_request": {
        "get-state": "GET /v1/state HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + "a" * 64 + "\r\n\r\n",
        "post-model": "POST /v1/models/download HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                      "Content-Length: 17\r\n\r\n{\"modelId\": \"m\"}",
        "post-chunked": "POST /v1/marketplace HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                        "8\r\n{\"market\r\n11;ext=1\r\nplace\": \"zelkmarket\r\n2\r\n\"}\r\n0\r\nTrailer: x\r\n\r\n",
        "body-to-eof-http10": "POST /v1/marketplace HTTP/1.0\r\n\r\n{\"marketplace\": \"none\"}",
        "expect-continue": "POST /x HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n{}",
        "folded-header": "GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n",
        "two-lengths": "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
        "too-long-declared": "POST / HTTP/1.1\r\nContent-Length: 65537\r\n\r\n",
        "nested-body": "POST / HTTP/1.1\r\nContent-Length: %d\r\n\r\n%s" % (13 + 1200, "{\"modelId\": " + deep(600) + "}"),
        "not-http": "SSH-2.0-OpenSSH\r\n",
    },
}

ARCHIVES = {
    "plain": [("rt", "dir", None), ("rt/bin", "dir", None), ("rt/bin/node", 0o755, b"#!/bin/sh\n"),
              ("rt/manifest.json", 0o644, b"{}")],
    "long-name": [("d/" + "n" * 150 + "/" + "f" * 90, 0o644, b"x")],
    "symlink": [("rt", "dir", None), ("rt/link", "link", "/etc/passwd")],
    "dot-dot": [("../beside/escaped", 0o644, b"x")],
    "absolute": [("/tmp/absolute", 0o644, b"x")],
    "setuid": [("rt/suid", 0o4755, b"x")],
}


def write_corpora():
    for target, seeds in SEEDS.items():
        folder = os.path.join(CORPUS, target)
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        for name, text in seeds.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(text.encode("utf-8") if isinstance(text, str) else text)
    folder = os.path.join(CORPUS, "runtime_archive")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    for name, entries in ARCHIVES.items():
        with open(os.path.join(folder, name + ".tar.gz"), "wb") as f:
            f.write(tar_gz(entries))
    plain = tar_gz(ARCHIVES["plain"])
    variants = {
        "two-members.tar.gz": gzip.compress(b"", mtime=0) + plain,
        "bad-crc.tar.gz": plain[:-8] + bytes([plain[-8] ^ 1]) + plain[-7:],
        "truncated.tar.gz": plain[: len(plain) // 2],
        "trailing-garbage.tar.gz": plain + b"garbage",
        "not-gzip": b"ustar\0not compressed",
    }
    for name, data in variants.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    write_corpora()
