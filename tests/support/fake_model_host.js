'use strict';
// Loopback HTTPS stand-ins for the two model-hosting services and their storage hosts, for the
// download tests and the download benchmark.
//
//   node fake_model_host.js --dir WORK --root FILES
//
// Four listeners: "hf" and "ms" (the services' file URLs, on 127.0.0.1) and "hf-storage" and
// "ms-storage" (their storage hosts, on 127.0.0.2). A throw-away CA and a server certificate for
// both addresses are made in WORK with the openssl command (unless already there). Files are
// served from FILES by their name. When listening, one JSON line goes to stdout:
//   {"hf":PORT,"hfStorage":PORT,"ms":PORT,"msStorage":PORT,"ca":"WORK/ca.pem"}
// Every request is appended to WORK/requests.log when it ends, as one JSON line:
//   {"service","method","host","path","range","userAgent","status","bytes"}
// (`status`: null when no answer was sent; `bytes`: body bytes handed to the connection).
//
// URLs, as the real services shape them, behind a first path segment naming the faults:
//   hf: /FAULTS/OWNER/REPO/resolve/REV/FILE         (REV "main" or a 40-hex commit)
//   ms: /FAULTS/models/OWNER/REPO/resolve/REV/FILE  (REV "master" or a 40-hex commit)
// Hugging Face answers 302 to a signed storage URL (X-Linked-Size, X-Linked-Etag: the quoted
// SHA-256 for files up to 64 MiB), 404 for a missing file or revision and 401 for a repository
// whose name starts with "private". ModelScope answers 302 to its storage, and a missing file or
// revision with 200 and a small JSON error body. Storage hosts check the signature and expiry
// (403), answer ranges with 206 and `Content-Range`, a range past the end with 416
// `bytes */SIZE`, and carry an ETag that is not the SHA-256.
//
// FAULTS is "-" or a comma-separated list; a fault followed by "*K" applies to the first K
// requests of that file at that host only. At the services: 404, 401, 429 (with RateLimit
// headers), 500, http-redirect (Location is an http URL), slow-head=MS. At the storage hosts:
// ignore-range (200 with the whole body), range-from-start (206 from byte 0 whatever the range
// asked), 416, slow-head=MS, trickle=BYTES_PER_SECOND (after the first N bytes with
// trickle-after=N),
// stall-after=N (N bytes, then nothing until the client goes), drop-after=N (N bytes, then the
// connection closes), short=K and long=K (a complete answer K bytes short or long),
// wrong-content (the right size, the last byte changed), expire-after-use (the storage URL
// answers 403 from its second use on), chunked (no Content-Length: the body goes in chunks and
// only its end tells its length), chunked-whole-length (the body goes in chunks, beside a
// Content-Length of the whole rest of the file that the chunks override), huge-length
// (Content-Length says 1 TB; the body sent is the usual one, then the connection closes),
// wrong-total (206 whose Content-Range names a total one byte larger than the file),
// close-after-headers (the answer's head, then the connection closes before any body byte).
// With stall-after=0 the head goes out before the stall.

const crypto = require('node:crypto');
const fs = require('node:fs');
const https = require('node:https');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

function argument(name) {
  const i = process.argv.indexOf(name);
  if (i < 0 || i + 1 >= process.argv.length) throw new Error(`missing ${name}`);
  return process.argv[i + 1];
}

const work = path.resolve(argument('--dir'));
const root = path.resolve(argument('--root'));
const logPath = path.join(work, 'requests.log');
const secret = crypto.randomBytes(32);
const STORAGE_LIFETIME_SECONDS = 3600;
const SHA_HEADER_LIMIT = 64 * 1024 * 1024;

function makeCertificates() {
  const ca = path.join(work, 'ca.pem');
  if (fs.existsSync(ca)) return;
  const run = (args) => execFileSync('openssl', args, { cwd: work, stdio: ['ignore', 'ignore', 'pipe'] });
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
  run(['req', '-x509', ...ec, '-keyout', 'ca-key.pem', '-out', 'ca.pem.tmp', '-days', '2',
       '-subj', '/CN=Brenvo test model hosts CA', '-addext', 'basicConstraints=critical,CA:TRUE',
       '-addext', 'keyUsage=critical,keyCertSign,cRLSign']);
  run(['req', ...ec, '-keyout', 'server-key.pem', '-out', 'server.csr', '-subj', '/CN=127.0.0.1']);
  fs.writeFileSync(path.join(work, 'server.ext'),
    'subjectAltName=IP:127.0.0.1,IP:127.0.0.2\nbasicConstraints=CA:FALSE\n' +
    'keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n');
  run(['x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem.tmp', '-CAkey', 'ca-key.pem', '-CAcreateserial',
       '-out', 'server.pem', '-days', '2', '-extfile', 'server.ext']);
  fs.renameSync(path.join(work, 'ca.pem.tmp'), ca);
}

// ---- faults ---------------------------------------------------------------------------------

function parseFaults(segment) {
  const faults = [];
  if (segment === '-' || segment === '') return faults;
  for (const token of segment.split(',')) {
    const [setting, times] = token.split('*');
    const [name, value] = setting.split('=');
    faults.push({ token, name, value: value === undefined ? undefined : Number(value),
                  times: times === undefined ? Infinity : Number(times) });
  }
  return faults;
}

const used = new Map();  // "service|token|file" -> requests it has applied to
// The faults in force for this request (each "*K" fault counts its use).
function activeFaults(service, segment, file) {
  const active = {};
  for (const fault of parseFaults(segment)) {
    const key = `${service}|${fault.token}|${file}`;
    const count = used.get(key) || 0;
    if (count >= fault.times) continue;
    used.set(key, count + 1);
    active[fault.name] = fault.value === undefined ? true : fault.value;
  }
  return active;
}

// ---- files ----------------------------------------------------------------------------------

function fileInfo(name) {
  if (!name || name.includes('/') || name.startsWith('.')) return null;
  try {
    const full = path.join(root, name);
    const stat = fs.statSync(full);
    return stat.isFile() ? { full, size: stat.size } : null;
  } catch {
    return null;
  }
}

const digests = new Map();
function sha256Of(info) {
  if (info.size > SHA_HEADER_LIMIT) return null;
  if (!digests.has(info.full)) {
    digests.set(info.full, crypto.createHash('sha256').update(fs.readFileSync(info.full)).digest('hex'));
  }
  return digests.get(info.full);
}

// ---- signed storage URLs --------------------------------------------------------------------

let issued = 0;
const spent = new Set();
function sign(text) {
  return crypto.createHmac('sha256', secret).update(text).digest('hex');
}
function storageUrl(scheme, port, segment, file) {
  const expires = Math.floor(Date.now() / 1000) + STORAGE_LIFETIME_SECONDS;
  const id = ++issued;
  const signature = sign(`${segment}/${file}/${expires}/${id}`);
  return `${scheme}://127.0.0.2:${port}/${segment}/${encodeURIComponent(file)}` +
         `?Expires=${expires}&Id=${id}&Signature=${signature}`;
}

// ---- replies --------------------------------------------------------------------------------

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function reply(res, status, headers, body = '') {
  res.writeHead(status, { 'Content-Length': Buffer.byteLength(body), ...headers });
  res.entry.bytes += Buffer.byteLength(body);
  res.end(body);
}

function logRequests(service, req, res, entry) {
  res.on('close', () => {
    const record = {
      service, method: req.method, host: req.headers.host || null, path: req.url,
      range: req.headers.range === undefined ? null : req.headers.range,
      userAgent: req.headers['user-agent'] === undefined ? null : req.headers['user-agent'],
      status: res.headersSent ? res.statusCode : null, bytes: entry.bytes,
    };
    fs.appendFileSync(logPath, JSON.stringify(record) + '\n');
  });
}

async function statusFault(res, faults) {
  if (faults['slow-head']) await sleep(faults['slow-head']);
  if (faults['404']) return reply(res, 404, { 'X-Error-Code': 'EntryNotFound' }, 'Entry not found'), true;
  if (faults['401']) return reply(res, 401, { 'X-Error-Code': 'RepoNotFound' }, 'Invalid username or password.'), true;
  if (faults['429']) {
    return reply(res, 429, { 'RateLimit': '"api";r=0;t=300', 'RateLimit-Policy': '"fixed window";"api";q=500;w=300' },
                 'Too many requests'), true;
  }
  if (faults['500']) return reply(res, 500, {}, 'Internal Error'), true;
  return false;
}

function parseRange(header, size) {
  const match = /^bytes=(\d+)-(\d*)$/.exec(header || '');
  if (!match) return null;
  const start = Number(match[1]);
  const end = match[2] === '' ? size - 1 : Math.min(Number(match[2]), size - 1);
  return { start, end };
}

// Streams bytes [start, end] of the file (then `extra` zero bytes) with the body faults.
async function sendBody(res, entry, info, start, end, faults, extra) {
  const plain = !faults.trickle && faults['stall-after'] === undefined && faults['drop-after'] === undefined &&
                !faults['wrong-content'] && !faults['huge-length'] && extra === 0;
  if (plain && end >= start) {
    const stream = fs.createReadStream(info.full, { start, end, highWaterMark: 256 * 1024 });
    stream.on('data', (chunk) => { entry.bytes += chunk.length; });
    res.on('close', () => stream.destroy());
    stream.pipe(res);
    return;
  }
  const fd = fs.openSync(info.full, 'r');
  try {
    const total = end - start + 1 + extra;
    const buffer = Buffer.alloc(256 * 1024);
    let sent = 0;
    while (sent < total && !res.destroyed) {
      if (faults['stall-after'] !== undefined && sent >= faults['stall-after']) {
        res.flushHeaders();
        await new Promise((resolve) => res.on('close', resolve));
        return;
      }
      if (faults['drop-after'] !== undefined && sent >= faults['drop-after']) {
        res.socket.destroy();
        return;
      }
      let n = Math.min(buffer.length, total - sent);
      const trickling = faults.trickle && sent >= (faults['trickle-after'] || 0);
      if (trickling) n = Math.min(n, Math.max(1, Math.floor(faults.trickle / 10)));
      else if (faults['trickle-after'] !== undefined) n = Math.min(n, faults['trickle-after'] - sent);
      for (const limit of [faults['stall-after'], faults['drop-after']]) {
        if (limit !== undefined) n = Math.min(n, limit - sent);
      }
      const chunk = buffer.subarray(0, n);
      const fromFile = Math.max(0, Math.min(n, end + 1 - (start + sent)));
      if (fromFile > 0) fs.readSync(fd, chunk, 0, fromFile, start + sent);
      chunk.fill(0, fromFile);
      if (faults['wrong-content'] && start + sent <= info.size - 1 && info.size - 1 < start + sent + fromFile) {
        chunk[info.size - 1 - (start + sent)] ^= 0xff;
      }
      entry.bytes += n;
      sent += n;
      // Each piece reaches the connection before the next step, so that a stall or a drop comes
      // after exactly the bytes it names.
      await new Promise((resolve) => res.write(Buffer.from(chunk), () => resolve()));
      if (trickling) await sleep(100);
    }
    // The declared length was a lie: the connection closes where the real body ends.
    if (faults['huge-length']) res.socket.destroy();
    else if (!res.destroyed) res.end();
  } finally {
    fs.closeSync(fd);
  }
}

async function serveStorage(service, req, res, entry) {
  const url = new URL(req.url, 'https://storage');
  const [, segment = '', rawFile = ''] = url.pathname.split('/');
  const file = decodeURIComponent(rawFile);
  const expires = Number(url.searchParams.get('Expires'));
  const id = url.searchParams.get('Id');
  const signature = url.searchParams.get('Signature') || '';
  const expected = sign(`${segment}/${file}/${expires}/${id}`);
  if (signature.length !== expected.length ||
      !crypto.timingSafeEqual(Buffer.from(signature), Buffer.from(expected)) ||
      expires < Math.floor(Date.now() / 1000)) {
    return reply(res, 403, {}, 'Request has expired');
  }
  const faults = activeFaults(service, segment, file);
  if (faults['expire-after-use']) {
    if (spent.has(id)) return reply(res, 403, {}, 'Request has expired');
    spent.add(id);
  }
  const info = fileInfo(file);
  if (!info) return reply(res, 404, {}, 'NoSuchKey');
  if (faults['slow-head']) await sleep(faults['slow-head']);

  const headers = {
    'Content-Type': 'application/octet-stream', 'Accept-Ranges': 'bytes',
    'ETag': `"${crypto.createHash('md5').update(`${file}:${info.size}`).digest('hex')}"`,
  };
  let range = faults['ignore-range'] ? null : parseRange(req.headers.range, info.size);
  if (range && faults['range-from-start']) range = { start: 0, end: info.size - 1 };
  if (faults['416'] || (range && range.start >= info.size)) {
    return reply(res, 416, { 'Content-Range': `bytes */${info.size}` });
  }
  let start = range ? range.start : 0;
  let end = range ? range.end : info.size - 1;
  if (faults.short) end = Math.max(start - 1, end - faults.short);
  const extra = faults.long || 0;
  if (faults['huge-length']) headers['Content-Length'] = 1e12;
  else if (faults['chunked-whole-length']) {
    headers['Transfer-Encoding'] = 'chunked';
    headers['Content-Length'] = info.size - start;
  } else if (!faults.chunked) headers['Content-Length'] = end - start + 1 + extra;
  if (range) {
    headers['Content-Range'] = `bytes ${start}-${end}/${info.size + (faults['wrong-total'] ? 1 : 0)}`;
    res.writeHead(206, headers);
  } else {
    res.writeHead(200, headers);
  }
  if (faults['close-after-headers']) {
    // An orderly close: the head reaches the client before the connection ends.
    res.flushHeaders();
    res.socket.end();
    return;
  }
  await sendBody(res, entry, info, start, end, faults, extra);
}

async function serveFront(service, storagePort, req, res) {
  const url = new URL(req.url, 'https://front');
  const parts = url.pathname.split('/').slice(1).map(decodeURIComponent);
  const segment = parts.shift() || '';
  const modelScope = service === 'ms';
  if (modelScope) {
    if (parts[0] !== 'models') return reply(res, 404, {}, 'Not Found');
    parts.shift();
  }
  const [owner, repo, resolve, revision, ...rest] = parts;
  const file = rest.join('/');
  const faults = activeFaults(service, segment, file);
  if (await statusFault(res, faults)) return;
  if (resolve !== 'resolve' || !owner || !repo) return reply(res, 404, {}, 'Not Found');

  const revisionOk = revision === (modelScope ? 'master' : 'main') || /^[0-9a-f]{40}$/.test(revision || '');
  const info = fileInfo(file);
  if (modelScope && (!revisionOk || !info)) {
    // ModelScope reports a missing file or revision in a small JSON body with status 200.
    const body = JSON.stringify({ Code: 10010205001, Message: `file ${file} not found at revision ${revision}`,
                                  RequestId: crypto.randomUUID(), Success: false });
    return reply(res, 200, { 'Content-Type': 'application/json' }, body);
  }
  if (!modelScope && repo.startsWith('private')) {
    return reply(res, 401, { 'X-Error-Code': 'RepoNotFound' }, 'Invalid username or password.');
  }
  if (!revisionOk) return reply(res, 404, { 'X-Error-Code': 'RevisionNotFound' }, 'Invalid rev id');
  if (!info) return reply(res, 404, { 'X-Error-Code': 'EntryNotFound' }, 'Entry not found');

  const location = storageUrl(faults['http-redirect'] ? 'http' : 'https', storagePort, segment, file);
  const headers = { Location: location };
  if (!modelScope) {
    headers['X-Linked-Size'] = String(info.size);
    const digest = sha256Of(info);
    if (digest) headers['X-Linked-Etag'] = `"${digest}"`;
  }
  return reply(res, 302, headers);
}

function listen(service, address, handler) {
  const options = {
    key: fs.readFileSync(path.join(work, 'server-key.pem')),
    cert: fs.readFileSync(path.join(work, 'server.pem')),
  };
  const server = https.createServer(options, (req, res) => {
    const entry = { bytes: 0 };
    res.entry = entry;
    logRequests(service, req, res, entry);
    handler(req, res, entry).catch((error) => {
      process.stderr.write(`${service}: ${error.stack}\n`);
      res.destroy();
    });
  });
  // A stalled answer is held for as long as the client waits.
  server.requestTimeout = 0;
  server.headersTimeout = 0;
  server.keepAliveTimeout = 1000;
  return new Promise((resolve) => server.listen(0, address, () => resolve(server.address().port)));
}

async function main() {
  fs.mkdirSync(work, { recursive: true });
  makeCertificates();
  const hfStorage = await listen('hf-storage', '127.0.0.2', (req, res, entry) => serveStorage('hf-storage', req, res, entry));
  const msStorage = await listen('ms-storage', '127.0.0.2', (req, res, entry) => serveStorage('ms-storage', req, res, entry));
  const hf = await listen('hf', '127.0.0.1', (req, res) => serveFront('hf', hfStorage, req, res));
  const ms = await listen('ms', '127.0.0.1', (req, res) => serveFront('ms', msStorage, req, res));
  process.stdout.write(JSON.stringify({ hf, hfStorage, ms, msStorage, ca: path.join(work, 'ca.pem') }) + '\n');
}

main().catch((error) => {
  process.stderr.write(`${error.stack}\n`);
  process.exit(1);
});
