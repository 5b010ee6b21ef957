'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const h = require('./helpers');

async function started(t, mode, extraEnv = {}) {
  const home = h.sandbox(t);
  h.makeProfile(home);
  const port = await h.freePort();
  const run = h.runZelk(t, h.serveArgs(port), { ZELK_HOME: home, ZELK_STANDIN_MODE: mode, ...extraEnv });
  return { home, port, run, url: `http://127.0.0.1:${port}/` };
}

test('exit-before-ready prints output and exits with status 3 without listening', { timeout: 120000 }, async (t) => {
  const { run, url } = await started(t, 'exit-before-ready');
  assert.deepEqual(await run.exited, { code: 3, signal: null });
  assert.match(run.stdout(), /giving up before ready/);
  assert.match(run.stderr(), /exit-before-ready/);
  await assert.rejects(h.request(url), /ECONNREFUSED/);
});

test('fail-first answers 500 to the first requests, then the page', { timeout: 120000 }, async (t) => {
  const { run, url } = await started(t, 'fail-first=2');
  let first;
  for (;;) {
    try {
      first = await h.request(url);
      break;
    } catch {
      await h.delay(50);
    }
    assert.ok(!run.hasExited(), run.output());
  }
  assert.equal(first.status, 500);
  assert.equal((await h.request(url)).status, 500);
  assert.equal((await h.request(url)).status, 200);
});

test('never-ready listens but leaves requests unanswered, and still stops on SIGTERM', { timeout: 120000 }, async (t) => {
  const { run, url } = await started(t, 'never-ready');
  while (!/listening on/.test(run.stdout())) {
    assert.ok(!run.hasExited(), run.output());
    await h.delay(50);
  }
  await assert.rejects(h.request(url, { timeout: 300 }), /request timed out/);
  run.child.kill('SIGTERM');
  assert.deepEqual(await run.exited, { code: 0, signal: null });
});

test('log-requests prints each request with its user agent', { timeout: 120000 }, async (t) => {
  const { run, url } = await started(t, 'log-requests');
  await h.waitForPage(run, url);
  await h.request(`${url}nowhere`, { headers: { 'User-Agent': 'a test agent/1.0' } });
  await h.waitForOutput(run, /^request: GET \/nowhere \(user agent: a test agent\/1\.0\)$/m);
});

test('unsaved-draft gives the page a draft that asks before it is left, and answers its polls', { timeout: 120000 }, async (t) => {
  const plain = await started(t, '');
  const page = await h.waitForPage(plain.run, plain.url);
  assert.doesNotMatch(page.body, /beforeunload|id="draft"/);
  const { run, url } = await started(t, 'unsaved-draft');
  const drafted = await h.waitForPage(run, url);
  assert.match(drafted.body, /<textarea id="draft" autofocus/);
  assert.match(drafted.body, /addEventListener\('beforeunload'/);
  for (const target of ['poll', 'draft?length=3']) {
    const answer = await h.request(`${url}${target}`);
    assert.equal(answer.status, 200, target);
    assert.deepEqual(JSON.parse(answer.body), { news: null });
  }
  assert.equal((await h.request(`${plain.url}poll`)).status, 404);
});

test('large-output writes exactly that many bytes before the start-up lines', { timeout: 120000 }, async (t) => {
  const { run } = await started(t, 'large-output=200001,exit-before-ready');
  await run.exited;
  const out = run.stdoutBytes();
  assert.ok(out.length > 200001);
  assert.ok(out.subarray(200001).toString().startsWith('zelk stand-in '));
  assert.match(out.subarray(0, 200001).toString(), /^(zelk stand-in filler output line \.+\n)+\.*$/);
});

test('invalid-utf8 writes bytes that are no UTF-8', { timeout: 120000 }, async (t) => {
  const { run } = await started(t, 'invalid-utf8,exit-before-ready');
  await run.exited;
  const out = run.stdoutBytes();
  assert.ok(out.includes(Buffer.from([0x80, 0xff, 0xc3, 0x28])));
  assert.throws(() => new TextDecoder('utf-8', { fatal: true }).decode(out));
});

test('record writes argv, cwd, environment names without values, PATH and open fds', { timeout: 120000 }, async (t) => {
  const dir = h.sandbox(t);
  const file = path.join(dir, 'record.json');
  const secret = 'f0'.repeat(32);
  const { run, home } = await started(t, `exit-before-ready,record=${file}`, { BRENVO_CONTROL_TOKEN: secret, BRENVO_LLAMA_API_KEY: secret });
  await run.exited;
  const text = fs.readFileSync(file, 'utf8');
  assert.ok(!text.includes(secret), 'no environment value is recorded');
  const record = JSON.parse(text);
  assert.deepEqual(record.argv.slice(1), [h.BIN, ...record.argv.slice(2)]);
  assert.deepEqual(record.argv.slice(2, 4), ['--profile', 'brenvo']);
  assert.equal(record.cwd, process.cwd());
  assert.equal(record.zelkHome, home);
  assert.equal(record.path, process.env.PATH);
  for (const name of ['BRENVO_CONTROL_TOKEN', 'BRENVO_LLAMA_API_KEY', 'ZELK_HOME', 'ZELK_STANDIN_MODE', 'PATH']) {
    assert.ok(record.envNames.includes(name), name);
  }
  assert.deepEqual(record.fds.slice(0, 3).map((f) => f.fd), [0, 1, 2]);
  assert.equal(record.fds[0].target, '/dev/null');
  assert.ok(!run.output().includes(secret));
});

test('plugin-remove-fail and plugin-remove-hang drive the removal command', { timeout: 120000 }, async (t) => {
  const home = h.sandbox(t);
  const profile = h.makeProfile(home, { bundles: [...h.MANAGED_BUNDLES, 'user-plugin'] });
  const before = fs.readFileSync(path.join(profile, 'package.json'), 'utf8');
  const args = ['plugin', '--profile', 'brenvo', 'remove', '--', 'user-plugin'];

  const failing = h.runZelk(t, args, { ZELK_HOME: home, ZELK_STANDIN_MODE: 'plugin-remove-fail' });
  assert.equal((await failing.exited).code, 1);
  assert.match(failing.stderr(), /^cannot remove plugin user-plugin: /);

  const hanging = h.runZelk(t, args, { ZELK_HOME: home, ZELK_STANDIN_MODE: 'plugin-remove-hang' });
  while (!/removing plugin user-plugin/.test(hanging.stdout())) {
    assert.ok(!hanging.hasExited(), hanging.output());
    await h.delay(50);
  }
  hanging.child.kill('SIGTERM');
  assert.equal((await hanging.exited).signal, 'SIGTERM');
  assert.equal(fs.readFileSync(path.join(profile, 'package.json'), 'utf8'), before, 'neither switch touches the profile');
});

test('an unknown or malformed switch is refused', { timeout: 120000 }, async (t) => {
  // The cases run side by side: one after another, a busy machine's slow process starts add up.
  const modes = ['exit-before-redy', 'fail-first', 'fail-first=x', 'large-output=-1', 'never-ready=1', 'record=',
    'serve-from-child=1'];
  await Promise.all(
    modes.map(async (mode) => {
      const home = h.sandbox(t);
      const run = h.runZelk(t, h.serveArgs(await h.freePort()), { ZELK_HOME: home, ZELK_STANDIN_MODE: mode });
      assert.equal((await run.exited).code, 2, mode);
      assert.match(run.stderr(), /^zelk: unknown ZELK_STANDIN_MODE switch: /, mode);
    }),
  );
});

test('print-secrets prints and writes the values it was handed, then exits with status 3', { timeout: 120000 }, async (t) => {
  const token = 'a1'.repeat(32);
  const key = 'b2'.repeat(32);
  const { run, home } = await started(t, 'print-secrets', { BRENVO_CONTROL_TOKEN: token, BRENVO_LLAMA_API_KEY: key });
  assert.deepEqual(await run.exited, { code: 3, signal: null });
  assert.match(run.stdout(), new RegExp(`^Authorization: Bearer ${token}$`, 'm'));
  assert.match(run.stderr(), new RegExp(`llama key ${key}`));
  assert.equal(
    fs.readFileSync(path.join(home, 'profiles', 'brenvo', 'dirizi.yml'), 'utf8'),
    `notes:\n  bridge: ${token}\n  llama: ${key}\n`,
  );
});

test('print-config prints a config with keys and a private key and two failures with a key, then exits with status 3', { timeout: 120000 }, async (t) => {
  const { run } = await started(t, 'print-config');
  assert.deepEqual(await run.exited, { code: 3, signal: null });
  assert.match(run.stdout(), /^ {4}providerA: 'sk-standin-config-A-0001',$/m);
  assert.match(run.stdout(), /^ {2}tokens: \[ 'sk-standin-config-T-0003' \],$/m);
  assert.match(run.stdout(), /^ {4}privateKey: '-----BEGIN PRIVATE KEY-----\\n' \+$/m);
  assert.match(run.stdout(), /"apiKeys":\{"providerA":"sk-standin-config-A-0001"/);
  assert.match(run.stderr(), /^ {2}spawnargs: \[ '--port', '8080', '--api-key', 'sk-standin-spawn-K-0004' \]$/m);
  assert.match(run.stderr(), /^Command failed: .* --api-key sk-standin-exec-K-0005$/m);
});

test('fail-loader makes the loader entries of that bundle fail', { timeout: 120000 }, async (t) => {
  const { run } = await started(t, 'fail-loader=@brenvo/brenvo');
  assert.deepEqual(await run.exited, { code: 1, signal: null });
  assert.match(run.stderr(), /^failed to import loader entry brenvo \(@brenvo\/brenvo\): Error: failing as ZELK_STANDIN_MODE asks$/m);
  for (const mode of ['fail-loader=', 'fail-loader=not a package', 'fail-loader']) {
    const refused = h.runZelk(t, h.serveArgs(await h.freePort()), { ZELK_HOME: h.sandbox(t), ZELK_STANDIN_MODE: mode });
    assert.equal((await refused.exited).code, 2, mode);
  }
});

// Fields of /proc/<pid>/stat after the name: state, parent, process group, session.
function statFields(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  return stat.slice(stat.lastIndexOf(')') + 2).split(' ');
}

for (const [name, ownSession] of [['grandchild', false], ['detached-grandchild', true]]) {
  test(`${name} starts a sleeping child of its own and writes its pid`, { timeout: 120000 }, async (t) => {
    const file = path.join(h.sandbox(t), 'grandchild.pid');
    const { run } = await started(t, `${name}=${file}`);
    while (!/listening on/.test(run.stdout())) {
      assert.ok(!run.hasExited(), run.output());
      await h.delay(50);
    }
    const pid = Number(fs.readFileSync(file, 'utf8'));
    const cmdline = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
    assert.ok(cmdline.includes(file), cmdline.join(' '));
    const [, , group, session] = statFields(pid);
    const [, , runtimeGroup, runtimeSession] = statFields(run.child.pid);
    assert.equal(group === runtimeGroup, !ownSession);
    assert.equal(session === runtimeSession, !ownSession);
    if (ownSession) assert.equal(Number(session), pid);
    process.kill(pid, 'SIGKILL');
    run.child.kill('SIGKILL');
    await run.exited;
  });
}

// The helper-* switches shape the helpers: before the runtime goes on, each holds the file open,
// was started without the bridge token, or wrote over the token's value in the environment block
// it started with (which /proc/<pid>/environ shows). What the system refuses is written instead
// of the pid, and the runtime serves all the same.
test('the helper switches shape the helpers before the runtime goes on', { timeout: 120000 }, async (t) => {
  const dir = h.sandbox(t);
  const held = path.join(dir, 'held file');
  fs.writeFileSync(held, 'held\n');
  const token = 'a-token-of-this-test';
  const environ = (pid) => fs.readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0');
  const cases = [
    ['helper-opens=' + held, (pid) => {
      const targets = fs.readdirSync(`/proc/${pid}/fd`).map((fd) => {
        try {
          return fs.readlinkSync(`/proc/${pid}/fd/${fd}`);
        } catch {
          return null;
        }
      });
      assert.ok(targets.includes(held), targets.join(', '));
    }],
    ['helper-without-token', (pid) => {
      assert.ok(!environ(pid).some((entry) => entry.startsWith('BRENVO_CONTROL_TOKEN=')));
    }],
    ['helper-overwrites-token', (pid) => {
      assert.ok(environ(pid).includes(`BRENVO_CONTROL_TOKEN=${'x'.repeat(token.length)}`), environ(pid).join(' '));
    }],
  ];
  for (const [mode, check] of cases) {
    for (const [name, detached] of [['grandchild', false], ['detached-grandchild', true]]) {
      const file = path.join(h.sandbox(t), 'helper.pid');
      const { run, url } = await started(t, `${name}=${file},${mode}`, { BRENVO_CONTROL_TOKEN: token });
      await h.waitForPage(run, url);
      const pid = Number(fs.readFileSync(file, 'utf8'));
      assert.ok(pid > 0, `${mode}: ${fs.readFileSync(file, 'utf8')}`);
      check(pid);
      const [, , group] = statFields(pid);
      assert.equal(group === statFields(run.child.pid)[2], !detached, mode);
      process.kill(pid, 'SIGKILL');
      run.child.kill('SIGKILL');
      await run.exited;
    }
  }
  const file = path.join(h.sandbox(t), 'refused.pid');
  const { run, url } = await started(t, `grandchild=${file},helper-opens=${path.join(dir, 'missing')}`);
  await h.waitForPage(run, url);
  assert.match(fs.readFileSync(file, 'utf8'), /^refused: .*ENOENT/);
  run.child.kill('SIGKILL');
  await run.exited;
});

// A program its user may not read runs non-dumpable: the user's other processes may not read its
// environment. Root may read every program, so for root the helper is refused.
test('helper-non-dumpable runs a helper whose environment its user may not read', { timeout: 120000 }, async (t) => {
  const file = path.join(h.sandbox(t), 'helper.pid');
  const { run, url } = await started(t, `detached-grandchild=${file},helper-non-dumpable`);
  await h.waitForPage(run, url);
  const text = fs.readFileSync(file, 'utf8');
  if (process.getuid() === 0) {
    assert.match(text, /^refused: root may read every program/);
  } else {
    const pid = Number(text);
    assert.ok(pid > 0, text);
    assert.throws(() => fs.readFileSync(`/proc/${pid}/environ`), /EACCES/);
    assert.equal(statFields(pid)[2], String(pid), 'in a group of its own');
    process.kill(pid, 'SIGKILL');
  }
  run.child.kill('SIGKILL');
  await run.exited;
});

test('page-calls gives the page a script that calls the page API again and again', { timeout: 120000 }, async (t) => {
  const { run, url } = await started(t, 'page-calls');
  const page = await h.waitForPage(run, url);
  assert.match(page.body, /<script>[\s\S]*window\.__BRENVO__[\s\S]*record_client_error[\s\S]*runtime page call/);
  const { run: plain, url: plainUrl } = await started(t, '');
  assert.doesNotMatch((await h.waitForPage(plain, plainUrl)).body, /runtime page call/);
});

// The pids whose open descriptors hold the socket listening on 127.0.0.1:port.
function listenerHolders(port) {
  const hexPort = port.toString(16).toUpperCase().padStart(4, '0');
  const inodes = new Set();
  for (const line of fs.readFileSync('/proc/net/tcp', 'utf8').split('\n').slice(1)) {
    const fields = line.trim().split(/\s+/);
    if (fields[1] === `0100007F:${hexPort}` && fields[3] === '0A') inodes.add(`socket:[${fields[9]}]`);
  }
  const holders = [];
  for (const pid of fs.readdirSync('/proc').filter((name) => /^[0-9]+$/.test(name))) {
    let fds = [];
    try {
      fds = fs.readdirSync(`/proc/${pid}/fd`);
    } catch {
      continue;
    }
    for (const fd of fds) {
      let target;
      try {
        target = fs.readlinkSync(`/proc/${pid}/fd/${fd}`);
      } catch {
        continue;
      }
      if (inodes.has(target)) {
        holders.push(Number(pid));
        break;
      }
    }
  }
  return holders;
}

// The pids of the processes whose environment sets `name` to `value`.
function processesWithEnv(name, value) {
  const found = [];
  for (const pid of fs.readdirSync('/proc').filter((entry) => /^[0-9]+$/.test(entry))) {
    try {
      if (fs.readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0').includes(`${name}=${value}`)) found.push(Number(pid));
    } catch {
      // gone, or not ours to read
    }
  }
  return found;
}

// The server is this program again, started by the runtime: in its process group (a child it
// waits for and stops with itself), or through a starter in a session of its own that ends at
// once, so that the server is no child of the runtime's. The switches about the process the host
// started (record) are not passed on.
for (const [mode, orphan] of [['serve-from-child', false], ['serve-from-orphan', true]]) {
  test(`${mode} serves the page from another process than the runtime`, { timeout: 30000 }, async (t) => {
    const file = path.join(h.sandbox(t), 'record.json');
    // Whatever the runtime started ends with the test, however it ends, before the runtime's
    // output (which an orphan holds) is waited for.
    const tag = `${process.pid}-${mode}`;
    t.after(() => {
      for (const pid of processesWithEnv('STANDIN_TEST_TAG', tag)) process.kill(pid, 'SIGKILL');
    });
    const { run, port, url } = await started(t, `${mode},record=${file}`, { STANDIN_TEST_TAG: tag });
    const page = await h.waitForPage(run, url);
    assert.match(page.body, /<html/i);
    const holders = listenerHolders(port);
    assert.equal(holders.length, 1, `holders ${holders}`);
    const [server] = holders;
    assert.notEqual(server, run.child.pid);
    assert.equal(JSON.parse(fs.readFileSync(file, 'utf8')).pid, run.child.pid, 'the record is the runtime\'s');
    const [, parent, group, session] = statFields(server);
    const [, , runtimeGroup, runtimeSession] = statFields(run.child.pid);
    assert.equal(Number(parent) === run.child.pid, !orphan);
    assert.equal(group === runtimeGroup, !orphan);
    assert.equal(session === runtimeSession, !orphan);
    run.child.kill('SIGTERM');
    // Nothing of the runtime's stops an orphan (in the host, its keeper does), and it holds the
    // runtime's output streams.
    if (orphan) process.kill(server, 'SIGKILL');
    assert.deepEqual(await run.exited, { code: 0, signal: null });
    if (!orphan) await assert.rejects(h.request(url, { timeout: 1000 }), /ECONNREFUSED/);
  });
}
