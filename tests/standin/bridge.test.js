'use strict';

const assert = require('node:assert/strict');
const { test } = require('node:test');
const h = require('./helpers');

const TOKEN = 'ab'.repeat(32);
const LLAMA_KEY = 'cd'.repeat(32);
const STATE =
  '{"hardware":{"platform":"unavailable"},"llama":{"state":"stopped"},"models":[],"runtime":{"edition":"lite"},' +
  '"versions":{"brenvo":"v0.1.3","llamaCpp":null,"node":"24.19.0","pnpm":"11.22.0","zelk":"0.1.1-rc.2"}}';

// A stand-in for the host's control bridge: the bearer check and the two routes the
// plugin uses. It records what it received.
async function fakeBridge(t, { stateStatus = 200 } = {}) {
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
      if (req.method === 'GET' && req.url === '/v1/state') {
        return stateStatus === 200 ? reply(200, STATE) : reply(stateStatus, '{"code":null,"error":"Brenvo runtime is unavailable"}');
      }
      if (req.method === 'POST' && req.url === '/v1/marketplace') return reply(200, '{"ok":true}');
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
  const run = h.runZelk(t, h.serveArgs(port), { ZELK_HOME: home, BRENVO_LLAMA_API_KEY: LLAMA_KEY, ...env });
  const base = `http://127.0.0.1:${port}`;
  const page = await h.waitForPage(run, `${base}/`);
  return { run, base, page };
}

function assertNoSecrets(run, ...texts) {
  for (const text of [run.output(), ...texts]) {
    assert.ok(!text.includes(TOKEN), 'the bridge token leaked');
    assert.ok(!text.includes(LLAMA_KEY), 'the llama API key leaked');
  }
}

test('the plugin section shows the host state read with the bearer token', { timeout: 30000 }, async (t) => {
  const bridge = await fakeBridge(t);
  const { run, page } = await startRuntime(t, { BRENVO_CONTROL_URL: bridge.url, BRENVO_CONTROL_TOKEN: TOKEN });

  assert.match(page.body, /<div id="brenvo-state" data-status="ok">/);
  assert.match(page.body, /Runtime edition: <strong>lite<\/strong>/);
  assert.match(page.body, /llama-server: <strong>stopped<\/strong>/);
  assert.match(page.body, /<th>zelk<\/th><td>0\.1\.1-rc\.2<\/td>/);
  const stateCalls = bridge.seen.filter((r) => r.url === '/v1/state');
  assert.ok(stateCalls.length >= 1);
  for (const call of stateCalls) {
    assert.equal(call.method, 'GET');
    assert.equal(call.authorization, `Bearer ${TOKEN}`);
  }
  assertNoSecrets(run, page.body);
});

test('the section says so when the host state cannot be read', { timeout: 60000 }, async (t) => {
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
    const { run, page } = await startRuntime(t, c.env(bridge.url));
    assert.match(page.body, new RegExp(`<div id="brenvo-state" data-status="${c.dataStatus || 'unavailable'}">`), c.what);
    assert.match(page.body, c.text, c.what);
    assertNoSecrets(run, page.body);
  }
});

test('the marketplace route forwards a selection to the bridge', { timeout: 30000 }, async (t) => {
  const bridge = await fakeBridge(t);
  const { run, base } = await startRuntime(t, { BRENVO_CONTROL_URL: bridge.url, BRENVO_CONTROL_TOKEN: TOKEN });
  const post = (body, headers = {}) =>
    h.request(`${base}/brenvo/marketplace`, { method: 'POST', headers: { 'content-type': 'application/json', ...headers }, body });

  const ok = await post('{"marketplace":"zelk-fish"}');
  assert.equal(ok.status, 200);
  assert.deepEqual(JSON.parse(ok.body), { ok: true });
  const forwarded = bridge.seen.filter((r) => r.url === '/v1/marketplace');
  assert.equal(forwarded.length, 1);
  assert.equal(forwarded[0].authorization, `Bearer ${TOKEN}`);
  assert.deepEqual(JSON.parse(forwarded[0].body), { marketplace: 'zelk-fish' });

  assert.equal((await post('{"marketplace":"ZELK-FISH"}')).status, 400);
  assert.equal((await post('{"marketplace":"none"}', { origin: 'http://attacker.example' })).status, 403);
  assert.equal((await h.request(`${base}/brenvo/marketplace`, { method: 'POST', body: '{"marketplace":"none"}' })).status, 403);
  assert.equal(bridge.seen.filter((r) => r.url === '/v1/marketplace').length, 1, 'refused requests are not forwarded');
  assertNoSecrets(run, ok.body);
});
