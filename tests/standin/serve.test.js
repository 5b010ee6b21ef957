'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const h = require('./helpers');

test('serves the page for the profile on exactly the given host and port', { timeout: 120000 }, async (t) => {
  const home = h.sandbox(t);
  h.makeProfile(home, { patch: h.marketplaceBlock({ hub: false, market: true }) });
  const port = await h.freePort();
  const run = h.runZelk(t, h.serveArgs(port), { ZELK_HOME: home });

  const page = await h.waitForPage(run, `http://127.0.0.1:${port}/`);
  assert.match(page.headers['content-type'], /^text\/html; charset=utf-8/);
  assert.match(page.body, /Profile: <strong id="profile">brenvo<\/strong>/);
  for (const bundle of ['@orvane-ai/zelk-base', '@orvane-ai/zelk-web-app', '@zelk-fish/hub', '@brenvo/brenvo']) {
    assert.ok(page.body.includes(`<code>${bundle}</code>`), `page lists ${bundle}`);
  }
  // zelk-market is disabled by the marketplace block: skipped, not loaded.
  assert.match(page.body, /<ul id="skipped">\n<li><code>zelkmarket<\/code> \(disabled\)<\/li>/);
  assert.match(page.body, /Selection: <strong id="marketplace">zelk-fish<\/strong>/);
  assert.doesNotMatch(page.body, /<(link|img|iframe)\b|<script\b[^>]*\bsrc=/, 'the page loads nothing from outside');
  await h.waitForOutput(run, /^listening on http:\/\/127\.0\.0\.1:\d+$/m);

  run.child.kill('SIGTERM');
  assert.deepEqual(await run.exited, { code: 0, signal: null });
});

test('laid out as in the runtime archive, it finds its root and its built-in bundles', { timeout: 120000 }, async (t) => {
  const root = h.sandbox(t);
  const modules = path.join(root, 'lib', 'node_modules');
  fs.cpSync(h.MODULES, modules, { recursive: true });
  const home = h.sandbox(t);
  h.makeProfile(home, { modules });
  const port = await h.freePort();
  const bin = path.join(modules, '@orvane-ai', 'zelk', 'lib', 'bin.js');
  const run = h.runZelk(t, h.serveArgs(port), { ZELK_HOME: home }, { bin });
  const page = await h.waitForPage(run, `http://127.0.0.1:${port}/`);
  assert.ok(page.body.includes(`Runtime root: <code>${root}</code>`), page.body);
  assert.ok(page.body.includes('<code>@orvane-ai/zelk-base</code>'));
});

test('marketplace block selections show on the page', { timeout: 120000 }, async (t) => {
  const cases = [
    { patch: h.marketplaceBlock({ hub: true, market: true }), selection: 'none', skipped: ['@zelk-fish/hub', 'zelkmarket'] },
    { patch: h.marketplaceBlock({ hub: true, market: false }), selection: 'zelkmarket', skipped: ['@zelk-fish/hub'] },
    // Patches of the user before the block, a later patch of the same id wins.
    {
      patch: '- id: other\n  disabled: true\n\n' + h.marketplaceBlock({ hub: true, market: true }) + '- id: hub\n  disabled: false\n',
      selection: 'zelk-fish',
      skipped: ['zelkmarket'],
    },
  ];
  for (const c of cases) {
    const home = h.sandbox(t);
    h.makeProfile(home, { patch: c.patch });
    const port = await h.freePort();
    const run = h.runZelk(t, h.serveArgs(port), { ZELK_HOME: home });
    const page = await h.waitForPage(run, `http://127.0.0.1:${port}/`);
    assert.ok(page.body.includes(`<strong id="marketplace">${c.selection}</strong>`), c.selection);
    const skipped = [...page.body.matchAll(/<li><code>([^<]+)<\/code> \(disabled\)<\/li>/g)].map((m) => m[1]);
    assert.deepEqual(skipped, c.skipped);
    run.child.kill('SIGTERM');
    await run.exited;
  }
});

test('a disabled marketplace plugin need not resolve', { timeout: 120000 }, async (t) => {
  const home = h.sandbox(t);
  h.makeProfile(home, { patch: h.marketplaceBlock({ hub: true, market: true }) });
  fs.unlinkSync(path.join(home, 'profiles', 'node_modules', 'zelkmarket'));
  const port = await h.freePort();
  const run = h.runZelk(t, h.serveArgs(port), { ZELK_HOME: home });
  await h.waitForPage(run, `http://127.0.0.1:${port}/`);
});

test('a loader entry that throws gives the failed-to-import line and no server', { timeout: 120000 }, async (t) => {
  const home = h.sandbox(t);
  const profile = h.makeProfile(home, { bundles: [...h.MANAGED_BUNDLES, '@acme/broken'] });
  h.makeUserPlugin(profile, '@acme/broken', {
    loaders: [{ id: 'boom', path: './index.js' }],
    files: { 'index.js': "throw new Error('boom');\n" },
  });
  const port = await h.freePort();
  const run = h.runZelk(t, h.serveArgs(port), { ZELK_HOME: home });
  const { code } = await run.exited;
  assert.notEqual(code, 0);
  assert.match(run.output(), /^failed to import loader entry boom \(@acme\/broken\): Error: boom$/m);
  assert.doesNotMatch(run.output(), /listening on/);
  await assert.rejects(h.request(`http://127.0.0.1:${port}/`), /ECONNREFUSED/);
});

test('loader failures name the entry, the package and the reason', { timeout: 120000 }, async (t) => {
  const cases = [
    {
      what: 'register throws a TypeError',
      loaders: [{ id: 'ok', path: './ok.js' }, { id: 'second', path: './bad.js' }],
      files: { 'ok.js': 'module.exports = () => {};\n', 'bad.js': "module.exports = { register() { throw new TypeError('nope'); } };\n" },
      line: 'failed to import loader entry second (user-plugin): TypeError: nope',
    },
    {
      what: 'a rejected asynchronous register',
      loaders: [{ id: 'later', path: './a.js' }],
      files: { 'a.js': "module.exports = async () => { throw new Error('two\\nlines'); };\n" },
      line: 'failed to import loader entry later (user-plugin): Error: two lines',
    },
    {
      what: 'a missing loader file',
      loaders: [{ id: 'gone', path: './missing.js' }],
      files: {},
      line: /^failed to import loader entry gone \(user-plugin\): Error: Cannot find module '.*missing\.js'/m,
    },
    {
      what: 'a loader path outside the package',
      loaders: [{ id: 'escape', path: '../../../package.json' }],
      files: {},
      line: 'failed to import loader entry escape (user-plugin): loader path leaves its package',
    },
  ];
  for (const c of cases) {
    const home = h.sandbox(t);
    const profile = h.makeProfile(home, { bundles: [...h.MANAGED_BUNDLES, 'user-plugin'] });
    h.makeUserPlugin(profile, 'user-plugin', { loaders: c.loaders, files: c.files });
    const run = h.runZelk(t, h.serveArgs(await h.freePort()), { ZELK_HOME: home });
    const { code } = await run.exited;
    assert.equal(code, 1, c.what);
    if (typeof c.line === 'string') assert.ok(run.output().split('\n').includes(c.line), `${c.what}:\n${run.output()}`);
    else assert.match(run.output(), c.line, c.what);
  }
});

test('an unresolvable bundle gives the cannot-resolve line and no server', { timeout: 120000 }, async (t) => {
  const home = h.sandbox(t);
  const profile = h.makeProfile(home, { bundles: ['@orvane-ai/zelk-base', '@acme/missing', '@brenvo/brenvo'] });
  const port = await h.freePort();
  const run = h.runZelk(t, h.serveArgs(port), { ZELK_HOME: home });
  const { code } = await run.exited;
  assert.equal(code, 1);
  assert.ok(
    run.output().split('\n').includes(`cannot resolve profile bundle "@acme/missing" from ${profile}`),
    run.output(),
  );
  assert.doesNotMatch(run.output(), /loaded bundle @brenvo\/brenvo/);
});

test('a missing host link makes a managed bundle unresolvable', { timeout: 120000 }, async (t) => {
  const home = h.sandbox(t);
  const profile = h.makeProfile(home);
  fs.unlinkSync(path.join(home, 'profiles', 'node_modules', '@brenvo', 'brenvo'));
  const run = h.runZelk(t, h.serveArgs(await h.freePort()), { ZELK_HOME: home });
  assert.equal((await run.exited).code, 1);
  assert.match(run.output(), new RegExp(`^cannot resolve profile bundle "@brenvo/brenvo" from ${profile.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`, 'm'));
});

test('profile problems end the start-up before listening', { timeout: 120000 }, async (t) => {
  const cases = [
    { what: 'no package.json', setup: (dir) => fs.rmSync(path.join(dir, 'package.json')), text: /cannot read profile package\.json/ },
    { what: 'not an object', setup: (dir) => fs.writeFileSync(path.join(dir, 'package.json'), '[]'), text: /must be an object/ },
    {
      what: 'a bundle name that is a path',
      setup: (dir) => fs.writeFileSync(path.join(dir, 'package.json'), JSON.stringify({ zelk: { profile: { bundles: ['../../x'] } } })),
      text: /invalid profile bundle name "\.\.\/\.\.\/x"/,
    },
  ];
  for (const c of cases) {
    const home = h.sandbox(t);
    c.setup(h.makeProfile(home));
    const run = h.runZelk(t, h.serveArgs(await h.freePort()), { ZELK_HOME: home });
    assert.equal((await run.exited).code, 1, c.what);
    assert.match(run.stderr(), c.text, c.what);
  }
});

test('command-line parsing is strict', { timeout: 120000 }, async (t) => {
  const full = ['--profile', 'brenvo', '--host', '127.0.0.1', '--port', '4000', '--trusted-host', '127.0.0.1', '--no-open'];
  const without = (option, count) => {
    const i = full.indexOf(option);
    return [...full.slice(0, i), ...full.slice(i + count)];
  };
  const cases = [
    { args: [], detail: 'missing option --profile' },
    { args: without('--no-open', 1), detail: 'missing option --no-open' },
    { args: without('--trusted-host', 2), detail: 'missing option --trusted-host' },
    { args: [...full, '--verbose'], detail: 'unknown argument: "--verbose"' },
    { args: [...full, '--no-open'], detail: 'option --no-open given twice' },
    { args: [...full, '--port', '4001'], detail: 'option --port given twice' },
    { args: ['--profile', '--host', ...full.slice(2)], detail: 'option --profile needs a value' },
    { args: full.map((a) => (a === '4000' ? '70000' : a)), detail: 'invalid port: "70000"' },
    { args: full.map((a) => (a === '4000' ? '0x10' : a)), detail: 'invalid port: "0x10"' },
    { args: full.map((a) => (a === 'brenvo' ? '../etc' : a)), detail: 'invalid profile name: "../etc"' },
    { args: ['--profile=brenvo', ...full.slice(2)], detail: 'unknown argument: "--profile=brenvo"' },
    { args: ['plugin', '--profile', 'brenvo', 'remove', 'x'], detail: 'expected: plugin --profile <name> remove -- <package>' },
    { args: ['plugin', '--profile', 'brenvo', 'remove', '--', 'a', 'b'], detail: 'expected: plugin --profile <name> remove -- <package>' },
    { args: ['plugin', '--profile', 'brenvo', 'remove', '--', '../x'], detail: 'invalid package name: "../x"' },
  ];
  // The cases run side by side: one after another, a busy machine's slow process starts add up.
  await Promise.all(
    cases.map(async (c) => {
      const home = h.sandbox(t);
      const run = h.runZelk(t, c.args, { ZELK_HOME: home });
      const { code } = await run.exited;
      assert.equal(code, 2, JSON.stringify(c.args));
      const lines = run.stderr().split('\n');
      assert.equal(lines[0], `zelk: ${c.detail}`);
      assert.match(lines[1], /^usage: zelk --profile <name> --host <host> --port <port> --trusted-host <host> --no-open$/);
      assert.equal(run.stdout(), '');
    }),
  );
});

test('requests naming another host are refused', { timeout: 120000 }, async (t) => {
  const home = h.sandbox(t);
  h.makeProfile(home);
  const port = await h.freePort();
  const run = h.runZelk(t, h.serveArgs(port), { ZELK_HOME: home });
  const url = `http://127.0.0.1:${port}/`;
  await h.waitForPage(run, url);
  assert.equal((await h.request(url, { headers: { host: `attacker.example:${port}` } })).status, 403);
  assert.equal((await h.request(url, { headers: { host: '127.0.0.1:1' } })).status, 403);
  assert.equal((await h.request(`http://127.0.0.1:${port}/nothing`)).status, 404);
});

test('the Zelk home defaults to .zelk in the home directory', { timeout: 120000 }, async (t) => {
  const home = h.sandbox(t);
  h.makeProfile(path.join(home, '.zelk'));
  const port = await h.freePort();
  const run = h.runZelk(t, h.serveArgs(port), { HOME: home, ZELK_HOME: '' });
  await h.waitForPage(run, `http://127.0.0.1:${port}/`);
  await h.waitForOutput(run, `profile directory: ${path.join(home, '.zelk', 'profiles', 'brenvo')}\n`);
});

test('SIGINT closes the server and ends the process', { timeout: 120000 }, async (t) => {
  const home = h.sandbox(t);
  h.makeProfile(home);
  const port = await h.freePort();
  const run = h.runZelk(t, h.serveArgs(port), { ZELK_HOME: home });
  await h.waitForPage(run, `http://127.0.0.1:${port}/`);
  run.child.kill('SIGINT');
  assert.deepEqual(await run.exited, { code: 0, signal: null });
  await assert.rejects(h.request(`http://127.0.0.1:${port}/`), /ECONNREFUSED/);
});
