#pragma once
// The shapes in which secrets reach the start-up log, each with what is shown of it, and beside
// them the harmless lines that must be shown as they are: what the runtime prints (Node's own
// `util.inspect`, JSON, errors of a failed spawn or command), and the profile files (YAML, JSON).
// The unit tests check each row; the redaction fuzz target puts each after its input and checks
// that the secret is gone and the harmless line kept.

#include <string_view>

namespace brenvo::redaction_cases {

// `secret` never shows in what `input` becomes; `expected` is what it becomes in full.
struct Shape {
  std::string_view name;
  std::string_view input;
  std::string_view expected;
  std::string_view secret;
};

// What the runtime printed.
inline constexpr Shape kOutputShapes[] = {
    {"a config object whose secrets sit in an object and an array",
     "{\n  apiKeys: { providerA: 'sk-live-A1b2C3' },\n  tokens: [ 'sk-live-D4e5F6' ],\n  model: 'llama'\n}\n",
     "{\n  apiKeys: <redacted>,\n  tokens: <redacted>,\n  model: 'llama'\n}\n", "sk-live-"},
    {"the same config as JSON",
     "{\"apiKeys\":{\"providerA\":\"sk-live-A1b2C3\"},\"tokens\":[\"sk-live-D4e5F6\"],\"model\":\"llama\"}\n",
     "{\"apiKeys\":<redacted>,\"tokens\":<redacted>,\"model\":\"llama\"}\n", "sk-live-"},
    {"the same config as indented JSON", "{\n  \"apiKeys\": {\n    \"providerA\": \"sk-live-A1b2C3\"\n  },\n  \"model\": \"llama\"\n}\n",
     "{\n  \"apiKeys\": <redacted>\n\n,\n  \"model\": \"llama\"\n}\n", "sk-live-"},
    {"an object printed over lines", "  apiKeys: {\n    providerA: 'sk-live-A1b2C3',\n    providerB: 'sk-live-D4e5F6'\n  },\n",
     "  apiKeys: <redacted>\n\n\n,\n", "sk-live-"},
    {"a Map", "  apiKeys: Map(1) { 'providerA' => 'sk-live-A1b2C3' }\n", "  apiKeys: <redacted>\n", "sk-live-"},
    {"a private key that util.inspect split over lines",
     "  privateKey: '-----BEGIN PRIVATE KEY-----\\n' +\n    'MIIEvQIBADANBgkqhkiG9w0BAQEFAASC\\n' +\n"
     "    '-----END PRIVATE KEY-----\\n',\n",
     "  privateKey: '<redacted>\n\n',\n", "MIIEvQ"},
    {"a private key under a harmless name", "  pem: '-----BEGIN EC PRIVATE KEY-----\\n' +\n    'MHcCAQEEIBkg4LVWM9nuwNSk\\n' +\n"
     "    '-----END EC PRIVATE KEY-----\\n'\n",
     "  pem: '<redacted>\n\n\\n'\n", "MHcCAQ"},
    {"a raw private key", "-----BEGIN RSA PRIVATE KEY-----\nMIIEpAIBAAKCAQEA\n-----END RSA PRIVATE KEY-----\n",
     "<redacted>\n\n\n", "MIIEpA"},
    {"an escaped private key in JSON", "{\"cert\":\"-----BEGIN PRIVATE KEY-----\\nMIIEvQIBADAN\\n-----END PRIVATE KEY-----\\n\"}\n",
     "{\"cert\":\"<redacted>\\n\"}\n", "MIIEvQ"},
    {"coloured output", "{ apiKey: \x1b[32m'sk-live-A1b2C3'\x1b[39m, model: \x1b[32m'llama'\x1b[39m }\n",
     "{ apiKey: \x1b[32m'<redacted>'\x1b[39m, model: \x1b[32m'llama'\x1b[39m }\n", "sk-live-"},
    {"a coloured object over lines",
     "  apiKeys: {\n    providerA: \x1b[32m'sk-live-A1b2C3'\x1b[39m\n  },\n  model: \x1b[32m'llama'\x1b[39m\n",
     "  apiKeys: <redacted>\n\n,\n  model: \x1b[32m'llama'\x1b[39m\n", "sk-live-"},
    {"a plugin server that cannot be spawned",
     "Error: spawn /opt/plugins/server ENOENT\n    at ChildProcess._handle.onexit (node:internal/child_process:284:19) {\n"
     "  errno: -2,\n  code: 'ENOENT',\n  syscall: 'spawn /opt/plugins/server',\n  path: '/opt/plugins/server',\n"
     "  spawnargs: [ '--port', '8080', '--api-key', 'sk-live-A1b2C3' ]\n}\n",
     "Error: spawn /opt/plugins/server ENOENT\n    at ChildProcess._handle.onexit (node:internal/child_process:284:19) {\n"
     "  errno: -2,\n  code: 'ENOENT',\n  syscall: 'spawn /opt/plugins/server',\n  path: '/opt/plugins/server',\n"
     "  spawnargs: [ '--port', '8080', '--api-key', '<redacted>' ]\n}\n",
     "sk-live-"},
    {"spawn arguments printed over lines", "  spawnargs: [\n    '--api-key',\n    'sk-live-A1b2C3'\n  ]\n",
     "  spawnargs: [\n    '--api-key',\n    '<redacted>'\n  ]\n", "sk-live-"},
    {"a failed execSync", "Error: Command failed: node plugin.js --api-key sk-live-A1b2C3 --port 8080\n",
     "Error: Command failed: node plugin.js --api-key <redacted> --port 8080\n", "sk-live-"},
    {"blanks around =", "api_key = sk-live-A1b2C3\n", "api_key = <redacted>\n", "sk-live-"},
    {"blanks around = and a quoted value", "token = \"sk-live-A1b2C3\"\n", "token = \"<redacted>\"\n", "sk-live-"},
    {"blanks around a JSON member's colon", "{\"apiKey\" : \"sk-live-A1b2C3\"}\n", "{\"apiKey\" : \"<redacted>\"}\n", "sk-live-"},
    {"a value of several words", "password: correct horse sk-live-A1b2C3\n", "password: <redacted>\n", "sk-live-"},
    {"a credential after its scheme", "token: Bearer sk-live-A1b2C3\n", "token: <redacted>\n", "sk-live-"},
    {"a flag and its argument", "--api-key sk-live-A1b2C3\n", "--api-key <redacted>\n", "sk-live-"},
    {"a header on a curl command line", "curl -H 'x-api-key: sk-live-A1b2C3' https://api.example/v1\n",
     "curl -H 'x-api-key: <redacted>' https://api.example/v1\n", "sk-live-"},
    {"user information without a scheme", "proxy user:sk-live-A1b2C3@proxy.local:8080 refused\n",
     "proxy <redacted>@proxy.local:8080 refused\n", "sk-live-"},
    {"a password with a slash", "fetch https://user:sk-live/A1b2C3@registry.local/pkg failed\n",
     "fetch https://<redacted>@registry.local/pkg failed\n", "sk-live/"},
    {"a signed URL", "GET https://bucket.s3/x?X-Amz-Credential=AKIAsk-live-A1&X-Amz-Signature=sk-live-9f8e7d&x=1\n",
     "GET https://bucket.s3/x?X-Amz-Credential=<redacted>&X-Amz-Signature=<redacted>&x=1\n", "sk-live-"},
    {"a cookie header", "> Cookie: sid=sk-live-A1b2C3; theme=dark\n", "> Cookie: <redacted>\n", "sk-live-"},
    {"names outside the old list", "passwd=sk-live-A1 pwd=sk-live-B2 pass=sk-live-C3 auth=sk-live-D4 bearer=sk-live-E5\n",
     "passwd=<redacted> pwd=<redacted> pass=<redacted> auth=<redacted> bearer=<redacted>\n", "sk-live-"},
};

// Lines that say what one needs to understand a failed start: none of them changes.
inline constexpr std::string_view kOutputHarmless[] = {
    "max_tokens: 512\n",
    "n_ctx=4096 max_tokens=512\n",
    "tokenizer: llama-bpe\n",
    "n_tokens=128, tokens_per_second=45.2\n",
    "usage: { prompt_tokens: 12, completion_tokens: 30, total_tokens: 42 }\n",
    "keyboard: us\n",
    "keyword: agents\n",
    "hotkey: ctrl+k\n",
    "monkey: 3\n",
    "Monkey=3\n",
    "    at open (node:internal/keystore:42:13)\n",
    "    at load (/app/token-store.js:42:13)\n",
    "  \"keywords\": [\"agent\", \"desktop\"],\n",
    "listening on http://127.0.0.1:8080/a@b?x=y\n",
    "cloning git@github.com:orvane/zelk.git\n",
};

// A profile's YAML file.
inline constexpr Shape kYamlShapes[] = {
    {"a plugin server's args as a block list", "args:\n  - --port\n  - \"8080\"\n  - --api-key\n  - sk-live-A1b2C3\n",
     "args:\n  - --port\n  - \"8080\"\n  - --api-key\n  - <redacted>\n", "sk-live-"},
    {"args as a flow list", "args: [--api-key, sk-live-A1b2C3, --port, 8080]\n", "args: [--api-key, <redacted>, --port, 8080]\n",
     "sk-live-"},
    {"a flag with its value", "args: [\"--api-key=sk-live-A1b2C3\"]\n", "args: [\"--api-key=<redacted>\"]\n", "sk-live-"},
    {"an env list of name and value", "env:\n  - name: API_KEY\n    value: sk-live-A1b2C3\n  - name: PORT\n    value: \"8080\"\n",
     "env:\n  - name: API_KEY\n    value: <redacted>\n  - name: PORT\n    value: \"8080\"\n", "sk-live-"},
    {"a command string", "command: node server.js --api-key sk-live-A1b2C3 --port 8080\n",
     "command: node server.js --api-key <redacted> --port 8080\n", "sk-live-"},
    {"a URL's query", "url: https://api.example/v1?access_token=sk-live-A1b2C3&model=x\n",
     "url: https://api.example/v1?access_token=<redacted>&model=x\n", "sk-live-"},
    {"a URL's user information", "proxy: http://user:sk-live-A1b2C3@proxy:3128\n", "proxy: http://<redacted>@proxy:3128\n",
     "sk-live-"},
    {"a secret used as a key under a secret name", "tokens:\n  sk-live-A1b2C3: admin\n", "tokens:\n  <redacted>: <redacted>\n",
     "sk-live-"},
    {"a private key under any name", "tls:\n  cert: |\n    -----BEGIN PRIVATE KEY-----\n    MIIEvQIBADAN\n    -----END PRIVATE KEY-----\n",
     "tls:\n  cert: |\n    <redacted>\n\n\n", "MIIEvQ"},
    {"names outside the old list",
     "passwd: sk-live-A1\npwd: sk-live-B2\npass: sk-live-C3\nauth: sk-live-D4\nbearer: sk-live-E5\nCookie: sk-live-F6\n"
     "Set-Cookie: sk-live-G7\nsignature: sk-live-H8\n",
     "passwd: <redacted>\npwd: <redacted>\npass: <redacted>\nauth: <redacted>\nbearer: <redacted>\nCookie: <redacted>\n"
     "Set-Cookie: <redacted>\nsignature: <redacted>\n",
     "sk-live-"},
    {"a start script with a key", "start: API_KEY=sk-live-A1b2C3 node server.js\n", "start: API_KEY=<redacted> node server.js\n",
     "sk-live-"},
};

inline constexpr std::string_view kYamlHarmless[] = {
    "max_tokens: 512\n", "tokenizer: llama-bpe\n", "n_ctx: 4096\n",   "keyboard: us\n",
    "keyword: agents\n", "hotkey: ctrl+k\n",     "monkey: 3\n",      "tokens_per_second: 45.2\n",
};

// A profile's package.json.
inline constexpr Shape kJsonShapes[] = {
    {"args with a flag", "{\"args\": [\"--api-key\", \"sk-live-A1b2C3\", \"--port\", \"8080\"]}\n",
     "{\"args\": [\"--api-key\", \"<redacted>\", \"--port\", \"8080\"]}\n", "sk-live-"},
    {"a flag with its value", "{\"args\": [\"--api-key=sk-live-A1b2C3\"]}\n", "{\"args\": [\"--api-key=<redacted>\"]}\n", "sk-live-"},
    {"an env list of name and value", "{\"env\": [{\"name\": \"API_KEY\", \"value\": \"sk-live-A1b2C3\"}]}\n",
     "{\"env\": [{\"name\": \"API_KEY\", \"value\": \"<redacted>\"}]}\n", "sk-live-"},
    {"a command string", "{\"command\": \"node s.js --api-key sk-live-A1b2C3\"}\n",
     "{\"command\": \"node s.js --api-key <redacted>\"}\n", "sk-live-"},
    {"a URL's query", "{\"url\": \"https://api.example/v1?token=sk-live-A1b2C3&model=x\"}\n",
     "{\"url\": \"https://api.example/v1?token=<redacted>&model=x\"}\n", "sk-live-"},
    {"a git URL with a token in dependencies",
     "{\"dependencies\": {\"x\": \"git+https://sk-live-A1b2C3@github.com/o/x.git\"}}\n",
     "{\"dependencies\": {\"x\": \"git+https://<redacted>@github.com/o/x.git\"}}\n", "sk-live-"},
    {"a start script with a key", "{\"scripts\": {\"start\": \"API_KEY=sk-live-A1b2C3 node server.js\"}}\n",
     "{\"scripts\": {\"start\": \"API_KEY=<redacted> node server.js\"}}\n", "sk-live-"},
    {"secrets used as keys under a secret name", "{\"tokens\": {\"sk-live-A1b2C3\": \"admin\", \"sk-live-D4e5F6\": \"user\"}}\n",
     "{\"tokens\": {\"<redacted>\": \"<redacted>\", \"<redacted 2>\": \"<redacted>\"}}\n", "sk-live-"},
    {"a private key under any name", "{\"tls\": {\"cert\": \"-----BEGIN PRIVATE KEY-----\\nMIIEvQ\\n-----END PRIVATE KEY-----\\n\"}}\n",
     "{\"tls\": {\"cert\": \"<redacted>\\n\"}}\n", "MIIEvQ"},
    {"names outside the old list", "{\"passwd\": \"sk-live-A1\", \"pwd\": \"sk-live-B2\", \"auth\": \"sk-live-C3\", \"cookie\": \"sk-live-D4\"}\n",
     "{\"passwd\": \"<redacted>\", \"pwd\": \"<redacted>\", \"auth\": \"<redacted>\", \"cookie\": \"<redacted>\"}\n", "sk-live-"},
};

inline constexpr std::string_view kJsonHarmless[] = {
    "{\"keywords\": [\"agent\", \"desktop\"], \"max_tokens\": 512, \"tokenizer\": \"llama-bpe\", \"n_ctx\": 4096}\n",
    "{\"hotkey\": \"ctrl+k\", \"keyboard\": \"us\", \"monkey\": 3}\n",
};

}  // namespace brenvo::redaction_cases
