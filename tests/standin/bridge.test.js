'use strict';

const assert = require('node:assert/strict');
const { test } = require('node:test');
const h = require('./helpers');

const TOKEN = 'ab'.repeat(32);
const LLAMA_KEY = 'cd'.repeat(32);
const PAGE_TOKEN = '12'.repeat(32);
// What the runtime's page in the window sends with each request.
const FROM_WINDOW = { 'x-brenvo-page-token': PAGE_TOKEN };
const STATE =
  '{"hardware":{"platform":"unavailable"},"llama":{"state":"stopped"},"models":[],"runtime":{"edition":"lite"},' +
  '"versions":{"brenvo":"v0.1.3","llamaCpp":null,"node":"24.19.0","pnpm":"11.22.0","zelk":"0.1.1-rc.2"}}';

// A stand-in for the host's control bridge: the bearer check and the routes the plugin
// uses. It records what it received; `replies` overrides the answer of a route.
async function fakeBridge(t, { stateStatus = 200, state = STATE, replies = {} } = {}) {
  const seen = [];
  const server = await h.startServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      seen.push({ method: req.method, url: req.url, authorization: req.headers.authorization, body: Buffer.concat(chunks).toString() });
      const reply = (status, body) => {
        res.writeHead(status, { 'content-type': 'application/json; charset=utf-8' });
        res.end(body);
      };
      if (req.headers.authorization !== `Bearer ${TOKEN}`) return reply(401, '{"error":"unauthorized"}');
      const key = `${req.method} ${req.url}`;
      if (replies[key]) return reply(replies[key].status, replies[key].body);
      if (key === 'GET /v1/state') {
        return stateStatus === 200 ? reply(200, state) : reply(stateStatus, '{"code":null,"error":"Brenvo runtime is unavailable"}');
      }
      if (key === 'POST /v1/marketplace' || key === 'POST /v1/models/download/cancel') return reply(200, '{"ok":true}');
      if (key === 'POST /v1/models/download') return reply(202, '{"ok":true}');
      if (key === 'POST /v1/llama/ensure') return reply(200, '{"modelId":"m-ready","state":"ready"}');
      if (key === 'POST /v1/llama/stop') return reply(200, '{"state":"stopped"}');
      return reply(404, '{"error":"not found"}');
    });
  });
  t.after(() => new Promise((resolve) => server.close(resolve)));
  return { url: `http://127.0.0.1:${server.address().port}`, seen };
}

async function startRuntime(t, env) {
  const home = h.sandbox(t);
  h.makeProfile(home);
  const port = await h.freePort();
  const run = h.runZelk(t, h.serveArgs(port), {
    ZELK_HOME: home,
    BRENVO_LLAMA_API_KEY: LLAMA_KEY,
    BRENVO_PAGE_TOKEN: PAGE_TOKEN,
    ...env,
  });
  const base = `http://127.0.0.1:${port}`;
  const page = await h.waitForPage(run, `${base}/`);
  // The section as the page's script gets it, with the page token.
  const section = async () => {
    const reply = await h.request(`${base}/brenvo/state`, { headers: FROM_WINDOW });
    assert.equal(reply.status, 200, reply.body);
    return JSON.parse(reply.body);
  };
  return { run, base, page, section };
}

function assertNoSecrets(run, ...texts) {
  for (const text of [run.output(), ...texts]) {
    assert.ok(!text.includes(TOKEN), 'the bridge token leaked');
    assert.ok(!text.includes(LLAMA_KEY), 'the llama API key leaked');
  }
}

test('the plugin section shows the host state read with the bearer token, to the window only', { timeout: 120000 }, async (t) => {
  const bridge = await fakeBridge(t);
  const { run, page, section } = await startRuntime(t, { BRENVO_CONTROL_URL: bridge.url, BRENVO_CONTROL_TOKEN: TOKEN });

  // The page itself holds no state, only the script that asks the host's page API for the token.
  assert.match(page.body, /<div id="brenvo-state" data-status="window-only">/);
  assert.match(page.body, /api\.invoke\('zelk_page_token'\)/);
  assert.doesNotMatch(page.body, /Runtime edition|llama-server:/);
  assert.equal(bridge.seen.filter((r) => r.url === '/v1/state').length, 0);

  const shown = await section();
  assert.equal(shown.status, 'ok');
  assert.equal(shown.busy, false);
  assert.match(shown.html, /Runtime edition: <strong>lite<\/strong>/);
  assert.match(shown.html, /llama-server: <strong>stopped<\/strong>/);
  assert.match(shown.html, /<th>zelk<\/th><td>0\.1\.1-rc\.2<\/td>/);
  const stateCalls = bridge.seen.filter((r) => r.url === '/v1/state');
  assert.equal(stateCalls.length, 1);
  for (const call of stateCalls) {
    assert.equal(call.method, 'GET');
    assert.equal(call.authorization, `Bearer ${TOKEN}`);
  }
  assertNoSecrets(run, page.body, shown.html);
});

// Another local process, user or page reaches the runtime's port too: without this run's page
// token no route reads the state or reaches the bridge, whatever else the request carries.
test('every plugin route refuses a request without the page token and forwards nothing', { timeout: 120000 }, async (t) => {
  const bridge = await fakeBridge(t, { state: fullState() });
  const { run, base } = await startRuntime(t, { BRENVO_CONTROL_URL: bridge.url, BRENVO_CONTROL_TOKEN: TOKEN });
  const routes = [
    ['GET', '/brenvo/state', null],
    ['POST', '/brenvo/models/download', '{"modelId":"m-new"}'],
    ['POST', '/brenvo/models/cancel', '{"modelId":"m-busy"}'],
    ['POST', '/brenvo/llama/ensure', '{"modelId":"m-idle"}'],
    ['POST', '/brenvo/llama/stop', '{}'],
    ['POST', '/brenvo/marketplace', '{"marketplace":"zelk-fish"}'],
  ];
  const credentials = [
    ['none', {}],
    ['another run\'s token', { 'x-brenvo-page-token': '34'.repeat(32) }],
    ['a token one character short', { 'x-brenvo-page-token': PAGE_TOKEN.slice(1) }],
    ['an empty token', { 'x-brenvo-page-token': '' }],
    ['the token as a cookie', { cookie: `x-brenvo-page-token=${PAGE_TOKEN}` }],
    ['the token as a bearer', { authorization: `Bearer ${PAGE_TOKEN}` }],
    ['the bridge token', { 'x-brenvo-page-token': TOKEN }],
  ];
  for (const [method, route, body] of routes) {
    for (const [what, headers] of credentials) {
      const reply = await h.request(`${base}${route}`, {
        method,
        headers: body === null ? headers : { 'content-type': 'application/json', ...headers },
        body: body === null ? undefined : body,
      });
      assert.equal(reply.status, 403, `${method} ${route} with ${what}`);
      assert.doesNotMatch(reply.body, /m-new|Runtime edition/, `${method} ${route} with ${what}`);
    }
  }
  assert.deepEqual(bridge.seen, [], 'nothing reached the bridge');

  // Without a page token of its own the runtime has no window to answer.
  const bare = await startRuntime(t, { BRENVO_CONTROL_URL: bridge.url, BRENVO_CONTROL_TOKEN: TOKEN, BRENVO_PAGE_TOKEN: '' });
  const refused = await h.request(`${bare.base}/brenvo/state`, { headers: { 'x-brenvo-page-token': '' } });
  assert.equal(refused.status, 403);
  assert.deepEqual(bridge.seen, []);
  assertNoSecrets(run);
});

test('the section says so when the host state cannot be read', { timeout: 120000 }, async (t) => {
  const closed = await h.freePort();
  const cases = [
    { what: 'wrong token', env: (url) => ({ BRENVO_CONTROL_URL: url, BRENVO_CONTROL_TOKEN: 'ef'.repeat(32) }), text: /answered 401: unauthorized/ },
    { what: 'nobody listening', env: () => ({ BRENVO_CONTROL_URL: `http://127.0.0.1:${closed}`, BRENVO_CONTROL_TOKEN: TOKEN }), text: /unreachable: ECONNREFUSED/ },
    { what: 'runtime not ready', status: 400, env: (url) => ({ BRENVO_CONTROL_URL: url, BRENVO_CONTROL_TOKEN: TOKEN }), text: /answered 400: Brenvo runtime is unavailable/ },
    { what: 'not configured', env: () => ({}), text: /not configured/, status: 200, dataStatus: 'not-configured' },
    {
      what: 'a non-loopback URL',
      env: () => ({ BRENVO_CONTROL_URL: 'http://192.0.2.1:80', BRENVO_CONTROL_TOKEN: TOKEN }),
      text: /not an http address on the loopback interface/,
      dataStatus: 'not-configured',
    },
  ];
  for (const c of cases) {
    const bridge = await fakeBridge(t, { stateStatus: c.status || 200 });
    const { run, section } = await startRuntime(t, c.env(bridge.url));
    const shown = await section();
    assert.equal(shown.status, c.dataStatus || 'unavailable', c.what);
    assert.match(shown.html, c.text, c.what);
    assertNoSecrets(run, shown.html);
  }
});

test('the marketplace route forwards a selection to the bridge', { timeout: 120000 }, async (t) => {
  const bridge = await fakeBridge(t);
  const { run, base } = await startRuntime(t, { BRENVO_CONTROL_URL: bridge.url, BRENVO_CONTROL_TOKEN: TOKEN });
  const post = (body, headers = {}) =>
    h.request(`${base}/brenvo/marketplace`, {
      method: 'POST',
      headers: { 'content-type': 'application/json', ...FROM_WINDOW, ...headers },
      body,
    });

  const ok = await post('{"marketplace":"zelk-fish"}');
  assert.equal(ok.status, 200);
  assert.deepEqual(JSON.parse(ok.body), { ok: true });
  const forwarded = bridge.seen.filter((r) => r.url === '/v1/marketplace');
  assert.equal(forwarded.length, 1);
  assert.equal(forwarded[0].authorization, `Bearer ${TOKEN}`);
  assert.deepEqual(JSON.parse(forwarded[0].body), { marketplace: 'zelk-fish' });

  assert.equal((await post('{"marketplace":"ZELK-FISH"}')).status, 400);
  assert.equal((await post('{"marketplace":"none"}', { origin: 'http://attacker.example' })).status, 403);
  assert.equal((await h.request(`${base}/brenvo/marketplace`, { method: 'POST', headers: FROM_WINDOW, body: '{"marketplace":"none"}' })).status, 403);
  assert.equal(bridge.seen.filter((r) => r.url === '/v1/marketplace').length, 1, 'refused requests are not forwarded');
  assertNoSecrets(run, ok.body);
});

// A full-edition state: one model of each kind the page tells apart.
function fullState() {
  const model = (id, fields) => ({ id, label: `Label ${id}`, alias: id, totalSize: 2048, files: [], downloading: false, installed: false, ...fields });
  return JSON.stringify({
    hardware: { platform: 'linux' },
    llama: { state: 'ready', modelId: 'm-ready', modelLabel: 'Label m-ready', endpoint: 'http://127.0.0.1:4100', contextWindow: 512 },
    models: [
      model('m-new', {}),
      model('m-busy', {
        downloading: true,
        progress: { modelId: 'm-busy', state: 'downloading', downloadedBytes: 1024, verifiedBytes: 0, totalBytes: 2048, source: 'modelscope', fallbackReason: 'slow-primary' },
      }),
      model('m-idle', { installed: true }),
      model('m-ready', { installed: true }),
      model('m-failed', { progress: { modelId: 'm-failed', state: 'failed', downloadedBytes: 0, verifiedBytes: 0, totalBytes: 2048, message: 'Tiny.gguf 下载大小不符' } }),
    ],
    runtime: { edition: 'full' },
    versions: { brenvo: 'v0.1.3', llamaCpp: 'b1', node: '20', pnpm: '10', zelk: '0.1.1-rc.2' },
  });
}

test('the section offers each catalog model the one action its state allows', { timeout: 120000 }, async (t) => {
  const bridge = await fakeBridge(t, { state: fullState() });
  const { run, section } = await startRuntime(t, { BRENVO_CONTROL_URL: bridge.url, BRENVO_CONTROL_TOKEN: TOKEN });
  const shown = await section();
  const row = (id) => {
    const match = shown.html.match(new RegExp(`<tr data-model="${id}">.*?</tr>`));
    assert.ok(match, `no row for ${id}`);
    return match[0];
  };
  const actions = {
    'm-new': ['/brenvo/models/download', 'download-m-new'],
    'm-busy': ['/brenvo/models/cancel', 'cancel-m-busy'],
    'm-idle': ['/brenvo/llama/ensure', 'start-m-idle'],
    'm-ready': ['/brenvo/llama/stop', 'stop-m-ready'],
    'm-failed': ['/brenvo/models/download', 'download-m-failed'],
  };
  for (const [id, [action, button]] of Object.entries(actions)) {
    const text = row(id);
    assert.match(text, new RegExp(`<form method="post" action="${action}">`), id);
    assert.match(text, new RegExp(`id="${button}"`), id);
    assert.equal((text.match(/<form /g) || []).length, 1, `${id} offers one action`);
  }
  assert.match(row('m-busy'), /downloading 50% of 2\.0 KiB from modelscope \(slow-primary\)/);
  assert.match(row('m-failed'), /failed: Tiny\.gguf 下载大小不符/);
  assert.match(row('m-ready'), /installed/);
  assert.match(shown.html, /<p id="brenvo-llama" data-state="ready">llama-server ready with Label m-ready at <code>http:\/\/127\.0\.0\.1:4100<\/code>, context 512 tokens<\/p>/);
  // A download in progress: the page's script shows the section anew every second.
  assert.equal(shown.busy, true);
  assertNoSecrets(run, shown.html);
});

test('the page\'s requests reach the bridge with the page token, and a refusal comes back as the bridge\'s error', { timeout: 120000 }, async (t) => {
  const refusal = '{"code":"local_inference_unavailable","error":"精简版不包含本地模型服务。"}';
  const bridge = await fakeBridge(t, { state: fullState(), replies: { 'POST /v1/llama/ensure': { status: 409, body: refusal } } });
  const { run, base } = await startRuntime(t, { BRENVO_CONTROL_URL: bridge.url, BRENVO_CONTROL_TOKEN: TOKEN });
  // As the section's script sends a form: JSON, the page's own Origin and the page token.
  const send = (route, fields, headers = { origin: base, ...FROM_WINDOW }) =>
    h.request(`${base}${route}`, {
      method: 'POST',
      headers: { 'content-type': 'application/json', ...headers },
      body: JSON.stringify(fields),
    });

  const cases = [
    { route: '/brenvo/models/download', fields: { modelId: 'm-new' }, bridge: 'POST /v1/models/download', sent: { modelId: 'm-new' } },
    { route: '/brenvo/models/cancel', fields: { modelId: 'm-busy' }, bridge: 'POST /v1/models/download/cancel', sent: { modelId: 'm-busy' } },
    { route: '/brenvo/llama/stop', fields: {}, bridge: 'POST /v1/llama/stop', sent: null },
  ];
  for (const c of cases) {
    const before = bridge.seen.length;
    const reply = await send(c.route, c.fields);
    assert.equal(reply.status, 200, c.route);
    const forwarded = bridge.seen.slice(before).filter((r) => `${r.method} ${r.url}` === c.bridge);
    assert.equal(forwarded.length, 1, c.route);
    assert.equal(forwarded[0].authorization, `Bearer ${TOKEN}`);
    assert.deepEqual(forwarded[0].body ? JSON.parse(forwarded[0].body) : null, c.sent, c.route);
  }

  // A refusal of the bridge comes back with its text, which the script shows as the notice.
  const refused = await send('/brenvo/llama/ensure', { modelId: 'm-idle' });
  assert.equal(refused.status, 502);
  assert.deepEqual(JSON.parse(refused.body), { error: 'control bridge answered 409: 精简版不包含本地模型服务。' });
  const empty = await send('/brenvo/models/download', { modelId: '' });
  assert.equal(empty.status, 400);
  assert.deepEqual(JSON.parse(empty.body), { error: 'modelId must be a non-empty text' });

  // A form of the page's own origin without the token, and a foreign Origin with it, get nowhere.
  const count = bridge.seen.length;
  const form = await h.request(`${base}/brenvo/models/download`, {
    method: 'POST',
    headers: { 'content-type': 'application/x-www-form-urlencoded', origin: base },
    body: 'modelId=m-new',
  });
  assert.equal(form.status, 303);
  assert.equal(form.headers.location, `/?notice=${encodeURIComponent("only the runtime's page in the Brenvo window may use this route")}`);
  assert.equal((await send('/brenvo/models/download', { modelId: 'm-new' }, { origin: 'http://attacker.example', ...FROM_WINDOW })).status, 403);
  assert.equal(bridge.seen.length, count, 'refused requests are not forwarded');

  // The runtime's page shows a notice it is given as text.
  const escaped = await h.request(`${base}/?notice=${encodeURIComponent('<script>x</script>')}`);
  assert.match(escaped.body, /<p id="notice" role="status">&lt;script&gt;x&lt;\/script&gt;<\/p>/);
  assertNoSecrets(run);
});
