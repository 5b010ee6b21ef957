'use strict';

// Shared fixture for the stand-in runtime's tests: a fresh Zelk home with a profile
// wired the way the host wires it, the runtime run as a real child process, and small
// HTTP helpers on loopback. Each test's timeout is a hang guard only, far beyond what a busy
// machine takes to start the processes a test runs.

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const MODULES = path.resolve(__dirname, '../../runtime-standin/node_modules');
const BIN = path.join(MODULES, '@orvane-ai/zelk/lib/bin.js');

const MANAGED_BUNDLES = [
  '@orvane-ai/zelk-base',
  '@orvane-ai/zelk-web-app',
  '@zelk-fish/hub',
  'zelkmarket',
  '@brenvo/brenvo',
];

function marketplaceBlock({ hub = true, market = true } = {}) {
  return (
    '# Brenvo marketplace selection (managed)\n' +
    `- id: hub\n  disabled: ${hub ? 'true' : 'false'}\n` +
    `- id: zelk-market\n  disabled: ${market ? 'true' : 'false'}\n` +
    '# End Brenvo marketplace selection\n'
  );
}

// A fresh directory per test, removed afterwards.
function sandbox(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zelk-standin-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

function link(target, linkPath) {
  fs.mkdirSync(path.dirname(linkPath), { recursive: true });
  fs.symlinkSync(target, linkPath, 'dir');
}

// The profile as the host prepares it: package.json, the marketplace block and the
// links in "profiles/node_modules" beside the profile directory.
function makeProfile(home, { name = 'brenvo', bundles = MANAGED_BUNDLES, manifest, patch, modules = MODULES } = {}) {
  const dir = path.join(home, 'profiles', name);
  fs.mkdirSync(dir, { recursive: true });
  const document = manifest || {
    name: `zelk-profile-${name}`,
    private: true,
    dependencies: {},
    brenvo: { managed: true, schemaVersion: 1 },
    zelk: { profile: { bundles } },
  };
  fs.writeFileSync(path.join(dir, 'package.json'), JSON.stringify(document, null, 2) + '\n');
  fs.writeFileSync(path.join(dir, 'dirizi.patch.yml'), patch === undefined ? marketplaceBlock() : patch);
  const shared = path.join(home, 'profiles', 'node_modules');
  for (const pkg of ['@brenvo/brenvo', '@zelk-fish/hub', 'zelkmarket']) {
    if (!fs.existsSync(path.join(shared, pkg))) link(path.join(modules, pkg), path.join(shared, pkg));
  }
  return dir;
}

// A user plugin inside the profile's own node_modules.
function makeUserPlugin(profileDir, name, { loaders, files }) {
  const dir = path.join(profileDir, 'node_modules', ...name.split('/'));
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'package.json'), JSON.stringify({ name, version: '1.0.0', zelk: { loaders } }));
  for (const [file, text] of Object.entries(files || {})) fs.writeFileSync(path.join(dir, file), text);
  return dir;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function serveArgs(port, profile = 'brenvo') {
  return ['--profile', profile, '--host', '127.0.0.1', '--port', String(port), '--trusted-host', '127.0.0.1', '--no-open'];
}

// Runs bin.js with the machine's node and only the environment given (plus PATH), so
// that nothing of the test runner's own environment leaks in.
function runZelk(t, args, env = {}, { bin = BIN } = {}) {
  const child = spawn(process.execPath, [bin, ...args], {
    env: { PATH: process.env.PATH, HOME: os.tmpdir(), ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const stdout = [];
  const stderr = [];
  child.stdout.on('data', (chunk) => stdout.push(chunk));
  child.stderr.on('data', (chunk) => stderr.push(chunk));
  const exited = new Promise((resolve) => {
    child.on('close', (code, signal) => resolve({ code, signal }));
  });
  let done = false;
  exited.then(() => {
    done = true;
  });
  t.after(async () => {
    if (!done) {
      child.kill('SIGKILL');
      await exited;
    }
  });
  return {
    child,
    exited,
    hasExited: () => done,
    stdoutBytes: () => Buffer.concat(stdout),
    stdout: () => Buffer.concat(stdout).toString('utf8'),
    stderr: () => Buffer.concat(stderr).toString('utf8'),
    output: () => Buffer.concat(stdout).toString('utf8') + Buffer.concat(stderr).toString('utf8'),
  };
}

function request(url, { method = 'GET', headers = {}, body, timeout = 5000 } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request(url, { method, headers, timeout }, (res) => {
      const chunks = [];
      res.on('data', (chunk) => chunks.push(chunk));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString('utf8') }));
      res.on('error', reject);
    });
    req.on('timeout', () => req.destroy(new Error('request timed out')));
    req.on('error', reject);
    req.end(body);
  });
}

const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls the runtime's page the way the host does until it answers 2xx; fails when the
// child exits first.
async function waitForPage(run, url) {
  for (;;) {
    if (run.hasExited()) throw new Error(`runtime exited before it answered:\n${run.output()}`);
    try {
      const reply = await request(url, { timeout: 1000 });
      if (reply.status >= 200 && reply.status < 300) return reply;
    } catch {
      // not listening yet
    }
    await delay(50);
  }
}

// Waits until the runtime has printed what matches: its output reaches us on a pipe of its own,
// which may be read after an answer it sent on a socket.
async function waitForOutput(run, pattern) {
  const printed = typeof pattern === 'string' ? (text) => text.includes(pattern) : (text) => pattern.test(text);
  while (!printed(run.stdout())) {
    if (run.hasExited()) throw new Error(`the runtime exited without printing ${pattern}:\n${run.output()}`);
    await delay(10);
  }
}

function startServer(handler) {
  return new Promise((resolve) => {
    const server = http.createServer(handler);
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

module.exports = {
  BIN,
  MODULES,
  MANAGED_BUNDLES,
  marketplaceBlock,
  sandbox,
  link,
  makeProfile,
  makeUserPlugin,
  freePort,
  serveArgs,
  runZelk,
  request,
  waitForPage,
  waitForOutput,
  startServer,
  delay,
};
