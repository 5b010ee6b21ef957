#pragma once
// Redaction of secret-looking values in profile files before they are shown. The start-up log
// appears on screen and users are asked to paste it into public issues, so an API key in the
// runtime's configuration must never reach it. The layout of each file is kept: only the
// values are replaced, by "<redacted>".

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/known_secrets.hpp"

namespace brenvo::diagnostics {

// Whether a name looks secret. It is split into words (at changes from lower to upper case, "_",
// "-", ".", digits), and one of them is a secret word: key(s), token(s), secret(s), password(s),
// passwd, pwd, pass, passphrase, credential(s), auth, authorization, bearer, cookie(s),
// signature(s), or such a word after api, private, access, client, ... in one word ("apikey").
// A token word beside a word of counting does not count ("max_tokens", "tokens_per_second").
bool is_secret_key(std::string_view name);

// Both redactions below also apply the rules for printed text (below) to what the files' strings
// say: a header ("Authorization: ..."), a command's flag, a URL's user information or query, a
// private-key block. In JSON they change only the strings that are values.

// JSON text: every string value of a secret-looking member is replaced, at any depth; when such
// a member holds an object or array, every string value inside it is replaced too, and every key
// of an object inside it, each by a marker of its own ("<redacted>", "<redacted 2>", ...), so that
// the object keeps distinct keys. The "value" of an object whose "name" looks secret is replaced. The text
// need not be valid JSON: an unterminated string after a secret-looking key is replaced whole.
std::string redact_json_secrets(std::string_view text);

// YAML or plain text, line by line (a line ends at LF, CR LF or a lone CR): on a line
// "key: value" (also after "- " or "# " markers; the key possibly quoted, its escapes decoded, or
// written "? key" with ": value" on a later line) whose key looks secret, the value is replaced,
// and so is every line below that belongs to it: the more indented lines, a sequence at the
// key's own column when the value starts below ("tokens:\n- a"), and a quoted scalar up to its
// closing quote, wherever that is; the keys of a mapping below go too, since a secret may be one
// ("tokens:\n  sk-x: admin" gives "  <redacted>: <redacted>"). The "value" beside a "name" (or
// "key", "env", "variable", "header") that looks secret, at the same column, is a secret's value
// ("- name: API_KEY\n  value: sk-x"). Tags and anchors ("apiKey: !!str", "apiKey: &k") are no value.
// After a value begun on a key's line that follows "- ", a key or an entry at that key's column
// or left of it is the key's sibling and stays. Inside flow collections ("{id: hub, apiKey: x}",
// on one line or several) the values of secret-looking keys are replaced at any depth. Every line
// break stays.
std::string redact_yaml_secrets(std::string_view text);

// What a child printed, before it is shown: the secrets this process knows by value
// (`redact_known_secrets`), then by shape, in one pass: the whole value of every secret-looking
// name ("key: value" to the line's end or the quote the setting stands in, "key = value" up to a
// blank, quoted strings and those `util.inspect` joins with "+", objects, arrays and Maps as
// `util.inspect` and JSON print them, colours between), the argument after a secret-looking flag
// ("--api-key v", "'--api-key', 'v'"), private-key blocks under any name, and the user
// information of URLs, with or without a scheme ("https://<redacted>@proxy/"). Quotes and
// brackets around a value stay; each hidden stretch keeps its line breaks, so no line break is
// added or taken away.
std::string redact_child_output(std::string text);

// The values a profile file (YAML, or JSON when `json`) holds as secrets, each line of them that
// is long enough to be looked for wherever it appears: every scalar inside the value of a
// secret-looking name (keys too), the value of an environment entry whose name looks secret
// ("name: API_KEY" beside "value: ..."), the argument after a secret flag in a list, and what the
// rules for printed text find in any string (a command's flag, a URL's user information or query,
// a private key). Read from the document as a reader takes it, escapes and quotes undone; a file
// that no reader takes gives what the printed-text rules find in its lines.
std::vector<std::string> profile_secret_values(std::string_view text, bool json);

// Reads the profile's "dirizi.yml", "dirizi.patch.yml" and "package.json" (those that can be read)
// and remembers their secret values (`remember_secrets`): from then on they are hidden in what the
// runtime prints, in the start-up log and in the desktop log.
void remember_profile_secrets(const std::filesystem::path& profile_dir);

}  // namespace brenvo::diagnostics
