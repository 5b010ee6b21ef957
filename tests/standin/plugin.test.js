'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const h = require('./helpers');

function removeArgs(pkg, profile = 'brenvo') {
  return ['plugin', '--profile', profile, 'remove', '--', pkg];
}

test('plugin remove takes the package out of the profile', { timeout: 120000 }, async (t) => {
  const home = h.sandbox(t);
  const profile = h.makeProfile(home, {
    manifest: {
      zelk: { profile: { bundles: [...h.MANAGED_BUNDLES, '@acme/broken', 'kept', '@acme/broken'] }, other: 1 },
      private: true,
      name: 'zelk-profile-brenvo',
      dependencies: { kept: '1.0.0', '@acme/broken': '2.0.0' },
      brenvo: { schemaVersion: 1, managed: true },
      'é-user': { b: [], a: {} },
    },
  });
  const target = h.sandbox(t);
  fs.writeFileSync(path.join(target, 'package.json'), '{}');
  h.link(target, path.join(profile, 'node_modules', '@acme', 'broken'));

  const run = h.runZelk(t, removeArgs('@acme/broken'), { ZELK_HOME: home });
  assert.deepEqual(await run.exited, { code: 0, signal: null });
  assert.equal(run.stdout(), 'removed plugin @acme/broken from profile "brenvo"\n');

  const text = fs.readFileSync(path.join(profile, 'package.json'), 'utf8');
  const expected = {
    brenvo: { managed: true, schemaVersion: 1 },
    dependencies: { kept: '1.0.0' },
    name: 'zelk-profile-brenvo',
    private: true,
    zelk: { other: 1, profile: { bundles: [...h.MANAGED_BUNDLES, 'kept'] } },
    'é-user': { a: {}, b: [] },
  };
  // Keys in byte order at every level, two-space indentation, one final line feed.
  assert.equal(text, JSON.stringify(expected, null, 2) + '\n');
  assert.equal(fs.existsSync(path.join(profile, 'node_modules', '@acme', 'broken')), false);
  assert.ok(fs.existsSync(path.join(target, 'package.json')), 'the link target stays');
  assert.deepEqual(fs.readdirSync(profile).filter((n) => n.includes('.part-')), [], 'no temporary file left');
});

test('plugin remove deletes a copied module directory and keeps what else is there', { timeout: 120000 }, async (t) => {
  const home = h.sandbox(t);
  const profile = h.makeProfile(home, { bundles: [...h.MANAGED_BUNDLES, 'user-plugin'] });
  h.makeUserPlugin(profile, 'user-plugin', { loaders: [], files: { 'index.js': '' } });
  h.makeUserPlugin(profile, 'other-plugin', { loaders: [], files: {} });

  const run = h.runZelk(t, removeArgs('user-plugin'), { ZELK_HOME: home });
  assert.equal((await run.exited).code, 0);
  assert.deepEqual(fs.readdirSync(path.join(profile, 'node_modules')), ['other-plugin']);
  const manifest = JSON.parse(fs.readFileSync(path.join(profile, 'package.json'), 'utf8'));
  assert.deepEqual(manifest.zelk.profile.bundles, h.MANAGED_BUNDLES);
});

test('plugin remove of a package that is not in the profile fails with a reason', { timeout: 120000 }, async (t) => {
  const home = h.sandbox(t);
  const profile = h.makeProfile(home);
  const before = fs.readFileSync(path.join(profile, 'package.json'), 'utf8');

  const run = h.runZelk(t, removeArgs('@acme/absent'), { ZELK_HOME: home });
  assert.equal((await run.exited).code, 1);
  assert.equal(run.stderr(), 'plugin @acme/absent is not in the profile "brenvo"\n');
  assert.equal(run.stdout(), '');
  assert.equal(fs.readFileSync(path.join(profile, 'package.json'), 'utf8'), before, 'the profile is untouched');
});

test('plugin remove without a profile fails with a reason', { timeout: 120000 }, async (t) => {
  const home = h.sandbox(t);
  const run = h.runZelk(t, removeArgs('x'), { ZELK_HOME: home });
  assert.equal((await run.exited).code, 1);
  assert.match(run.stderr(), /^cannot read profile package\.json .*package\.json: Error: ENOENT/);
});

test('plugin-remove-when removes only once its file exists', { timeout: 120000 }, async (t) => {
  const home = h.sandbox(t);
  const profile = h.makeProfile(home, { bundles: [...h.MANAGED_BUNDLES, 'user-plugin'] });
  h.makeUserPlugin(profile, 'user-plugin', { loaders: [], files: {} });
  const go = path.join(home, 'go');
  const run = h.runZelk(t, removeArgs('user-plugin'), { ZELK_HOME: home, ZELK_STANDIN_MODE: `plugin-remove-when=${go}` });
  while (!/removing plugin user-plugin once .*go exists/.test(run.stdout())) await h.delay(10);
  // However long the command has waited by now, it removes nothing before the file is there.
  await h.delay(200);
  assert.ok(!run.hasExited(), run.output());
  assert.ok(fs.existsSync(path.join(profile, 'node_modules', 'user-plugin')), 'nothing removed yet');
  fs.writeFileSync(go, '');
  assert.deepEqual(await run.exited, { code: 0, signal: null });
  assert.match(run.stdout(), /removed plugin user-plugin from profile "brenvo"\n$/);
  assert.equal(fs.existsSync(path.join(profile, 'node_modules', 'user-plugin')), false);
});
