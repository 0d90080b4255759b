// Differential test of the URL parser and hub address normalisation against Node's URL (the WHATWG URL
// Standard as Node ships it).
//
// Usage: node url_differential.mjs PATH/TO/url_probe [COUNT]
//
// Every input goes through url_probe and through Node; the two must agree on accept/reject and, when accepted,
// on scheme, host, port and href. Normalisation is checked against the same algorithm written here over Node's
// URL, and the documented normalisation table is checked exactly.
//
// Error names: Node reports every parse failure as ERR_INVALID_URL ("Invalid URL") and exposes neither the
// standard's validation error nor which step failed, so none of our failure texts ("empty host", "invalid port
// number", "invalid IPv4 address", "invalid IPv6 address", "invalid domain character", "invalid international
// domain name", "relative URL without a base") has a Node equivalent to compare with. For rejected inputs this
// test checks only that both reject and that our text is one of those seven; the exact texts are pinned by the
// unit tests.
//
// Known, deliberate gaps in the generated inputs: our domain-to-ASCII goes through libidn2, whose UTS #46
// processing adds IDNA2008's rules on top of the URL Standard's. The parser works around the hyphen and ASCII
// symbol rules (see url_host.cpp), but not these, so the generator leaves them out: symbols and emoji (IDNA2008
// DISALLOWED, e.g. "☃.net", which Node accepts as "xn--n3h.net"), right-to-left labels (libidn2 checks the bidi
// rule per label, UTS #46 over the whole domain), and Unicode labels longer than 63 bytes once encoded.
//
// Known deviations of Node 20's parser (Ada 2.9) from the standard, where we follow the standard; the inputs
// are generated anyway and such disagreements are recognised by knownNodeDeviation() below:
// - a ".." that is the whole path of a non-special URL ("foo://h/..", "foo:/.."): the path state shortens the
//   empty path and then appends an empty segment, giving "foo://h/" and "foo:/"; Ada drops the "/".
// - ".." after a file URL's first segment that merely starts with a drive letter ("file:///a:b/.."): only a
//   segment of exactly two code points ("a:") is a normalised drive letter that ".." cannot remove, so the
//   standard gives "file:///"; Ada keeps "a:b/".

import { spawnSync } from 'node:child_process';
import { strict as assert } from 'node:assert';

const probePath = process.argv[2];
const generatedCount = Number(process.argv[3] ?? 4000);
if (!probePath) {
  console.error('usage: node url_differential.mjs PATH/TO/url_probe [COUNT]');
  process.exit(2);
}

const PARSER_ERRORS = new Set([
  'empty host', 'invalid port number', 'invalid IPv4 address', 'invalid IPv6 address', 'invalid domain character',
  'invalid international domain name', 'relative URL without a base',
]);

// The documented normalisation cases: [input, canonical address or null, message or null].
const NORMALIZATION_TABLE = [
  ['', null, 'enter a hub address'],
  ['   ', null, 'enter a hub address'],
  ['///', null, 'enter a hub address'],
  ['office-mac', 'http://office-mac:8000', null],
  ['  OFFICE-MAC  ', 'http://office-mac:8000', null],
  ['10.0.0.4:9000/', 'http://10.0.0.4:9000', null],
  ['http://10.0.0.4:8000', 'http://10.0.0.4:8000', null],
  ['http://office-mac:80', 'http://office-mac:8000', null],
  ['https://office-mac:443/', 'https://office-mac', null],
  ['https://office-mac:8443', 'https://office-mac:8443', null],
  ['http://office-mac/some/path?x=1', 'http://office-mac:8000', null],
  ['[fe80::1]:8000', 'http://[fe80::1]:8000', null],
  ['http://', 'http://http:8000', null],
  ['ftp://office-mac', null, 'ftp:// is not supported — use http:// or https://'],
  ['FILE:///tmp', null, 'file:// is not supported — use http:// or https://'],
  ['http://:8000', null, 'http://:8000 is not a valid address (empty host)'],
  ['office-mac:99999', null, 'office-mac:99999 is not a valid address (invalid port number)'],
  ['://office-mac', null, '://office-mac is not a valid address (relative URL without a base)'],
];

// ---- deterministic generator -------------------------------------------------------------------------------

function mulberry32(seed) {
  return () => {
    seed = (seed + 0x6d2b79f5) | 0;
    let t = Math.imul(seed ^ (seed >>> 15), 1 | seed);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}
const random = mulberry32(0x0571e1);
const int = (n) => Math.floor(random() * n);
const pick = (items) => items[int(items.length)];
const chance = (p) => random() < p;

function mixCase(text) {
  return [...text].map((c) => (chance(0.3) ? c.toUpperCase() : c)).join('');
}

function asciiLabel() {
  const alphabet = 'abcdefghijklmnopqrstuvwxyz0123456789-_';
  let label = '';
  const length = 1 + int(10);
  for (let i = 0; i < length; i++) label += alphabet[int(alphabet.length)];
  return mixCase(label);
}

const UNICODE_LABELS = [
  'bücher', 'MÜNCHEN', 'café', 'faß', 'ü', 'παράδειγμα', 'пример', 'ПРИМЕР', '例え', 'テスト', '日本語', '한국',
  'ｅｘａｍｐｌｅ', 'xn--bcher-kva', 'XN--BCHER-KVA', 'straße', 'ÅNGSTRÖM', 'ñandú', '１２３', 'a\u00adb',
  '-bücher', 'ab--ü', 'ü-', 'a_ü', 'x+ü', '-ｅ', 'ü(1)', '\u00ad-e',
];

function ipv4Number(value) {
  switch (int(4)) {
    case 0: return String(value);
    case 1: return '0' + value.toString(8);
    case 2: return '0x' + value.toString(16);
    default: return '0X' + value.toString(16).toUpperCase();
  }
}

function ipv4Host() {
  const parts = 1 + int(4);
  const numbers = [];
  for (let i = 0; i < parts - 1; i++) numbers.push(chance(0.05) ? 256 + int(100) : int(256));
  const lastBits = 8 * (5 - parts);
  const lastLimit = 2 ** lastBits;
  numbers.push(chance(0.05) ? lastLimit + int(1000) : Math.floor(random() * lastLimit));
  let host = numbers.map(ipv4Number).join('.');
  if (chance(0.1)) host += '.';
  if (chance(0.03)) host = host.replace('.', '..');
  return host;
}

function ipv6Host() {
  const pieces = [];
  for (let i = 0; i < 8; i++) pieces.push(chance(0.4) ? 0 : int(0x10000));
  let text = pieces.map((p) => {
    let hex = p.toString(16);
    if (chance(0.2)) hex = hex.padStart(4, '0');
    return chance(0.3) ? hex.toUpperCase() : hex;
  });
  let joined;
  if (chance(0.5)) {
    // Compress an arbitrary run of pieces (not necessarily zeros: that is the parser's business).
    const start = int(8);
    const end = start + int(8 - start);
    const head = text.slice(0, start).join(':');
    const tail = text.slice(end + 1).join(':');
    joined = `${head}::${tail}`;
  } else {
    joined = text.join(':');
  }
  if (chance(0.15)) joined = `::ffff:${int(256)}.${int(256)}.${int(256)}.${int(300)}`;
  if (chance(0.05)) joined += ':1';
  if (chance(0.03)) joined = joined.replace('::', ':::');
  return chance(0.03) ? `[${joined}` : `[${joined}]`;
}

function percentEscapes(text) {
  return [...text].map((c) => {
    if (!chance(0.25)) return c;
    return [...Buffer.from(c, 'utf8')].map((b) => '%' + b.toString(16).padStart(2, '0')).join('');
  }).join('');
}

function domainHost() {
  const labels = [];
  const count = 1 + int(4);
  for (let i = 0; i < count; i++) labels.push(chance(0.25) ? pick(UNICODE_LABELS) : asciiLabel());
  let host = labels.join(chance(0.1) ? '\u3002' : '.');
  if (chance(0.1)) host += '.';
  if (chance(0.15)) host = percentEscapes(host);
  return host;
}

function host() {
  switch (int(10)) {
    case 0: case 1: return ipv4Host();
    case 2: return ipv6Host();
    case 3: return pick(['', ' ', 'a b', 'a<b', 'a^b', 'a|b', 'a%b', 'a%zz', 'a%20b', 'a%25b', '%00', 'a\u0001b',
                         'ex\u00a0ample', '@', 'a:b', 'localhost', 'LOCALHOST', '%2e', '..', 'xn--', 'a..b']);
    default: return domainHost();
  }
}

function url() {
  const scheme = pick(['http', 'https', 'ws', 'wss', 'ftp', 'file', 'foo', 'git+ssh', 'mailto', 'HTTP', 'HtTpS',
                       'sc', 'a1', '1a', '']);
  const separator = pick(['://', '://', '://', ':', ':/', ':///', ':\\\\', '']);
  const userinfo = chance(0.15) ? pick(['user@', 'user:pass@', 'u:p:q@', '@', 'a@b@', 'us er:p%41ss@', ':@',
                                        'ü:ß@', 'u[]:^|@']) : '';
  const port = chance(0.3) ? pick([':', ':80', ':443', ':21', ':8000', ':0', ':65535', ':65536', ':99999', ':0080',
                                   ':8x', ':-1']) : '';
  const path = chance(0.4) ? pick(['/', '/a/b', '/./a/../b', '/%2e%2E/x', '/a b/{c}', '/ü', '\\a\\b', '//x',
                                   '/C|/x', '/a/..', '/..', '/^`|', '/%zz']) : '';
  const query = chance(0.2) ? pick(['?', '?a=b c', '?\'"<>', '?ü#', '?q=%41']) : '';
  const fragment = chance(0.15) ? pick(['#', '#f g`', '#ü', '#a#b']) : '';
  let text = scheme + separator + userinfo + host() + port + path + query + fragment;
  if (chance(0.05)) text = pick([' ', '\t', '\u0001']) + text + pick([' ', '\t', '']);
  if (chance(0.05)) text = pick(['\u00a0', '\u3000', '\u2028 ']) + text + pick(['\u00a0', '/', '///', '\u2009']);
  return text;
}

// Hub addresses as users type them: often no scheme, often a port and a trailing slash.
function hubAddress() {
  let text = (chance(0.5) ? '' : pick(['http://', 'https://', 'HTTP://', 'ftp://', '://'])) + host() +
             (chance(0.4) ? pick([':8000', ':80', ':443', ':9000', ':99999', ':']) : '') +
             (chance(0.3) ? pick(['/', '//', '/x?y', '#z']) : '');
  if (chance(0.2)) text = pick([' ', '\u00a0', '\u3000']) + text + pick([' ', '\u2029', '\t']);
  return text;
}

const inputs = NORMALIZATION_TABLE.map(([input]) => input);
for (let i = 0; i < generatedCount; i++) inputs.push(i % 3 === 0 ? hubAddress() : url());
for (const input of inputs) assert(!/[\n\r]/.test(input), 'the probe reads one input per line');

// ---- reference side ----------------------------------------------------------------------------------------

function parseWithNode(input) {
  try {
    const parsed = new URL(input);
    return { ok: true, href: parsed.href, scheme: parsed.protocol.slice(0, -1), host: parsed.hostname,
             port: parsed.port === '' ? null : Number(parsed.port) };
  } catch {
    return { ok: false };
  }
}

// The normalisation algorithm over Node's URL. A parse failure gives only the message's prefix: Node does not
// say which step of the parser failed.
function normalizeWithNode(input) {
  const trimmed = input.replace(/^\p{White_Space}+|\p{White_Space}+$/gu, '').replace(/\/+$/, '');
  if (trimmed === '') return { error: 'enter a hub address' };
  const candidate = trimmed.includes('://') ? trimmed : 'http://' + trimmed;
  let parsed;
  try {
    parsed = new URL(candidate);
  } catch {
    return { errorPrefix: `${trimmed} is not a valid address (` };
  }
  const scheme = parsed.protocol.slice(0, -1);
  if (scheme !== 'http' && scheme !== 'https') return { error: `${scheme}:// is not supported — use http:// or https://` };
  if (parsed.hostname === '') return { error: `${trimmed} has no host` };
  if (parsed.port !== '') return { value: `${scheme}://${parsed.hostname}:${parsed.port}` };
  return { value: scheme === 'http' ? `http://${parsed.hostname}:8000` : `https://${parsed.hostname}` };
}

// ---- run and compare ---------------------------------------------------------------------------------------

const run = spawnSync(probePath, [], { input: inputs.join('\n') + '\n', encoding: 'utf8', maxBuffer: 1 << 28 });
if (run.status !== 0) {
  console.error(`url_probe failed with status ${run.status}: ${run.stderr}`);
  process.exit(1);
}
const lines = run.stdout.split('\n').filter((line) => line !== '');
assert.equal(lines.length, inputs.length, 'one output line per input');

// See the comment at the top: disagreements where Node (Ada 2.9) departs from the standard.
function knownNodeDeviation(ours, theirs) {
  if (!ours.ok || !theirs.ok || ours.href === theirs.href) return false;
  const lastPathSlash = /\/(?=[?#]|$)/;
  const withoutTrailingSlash = ours.href.replace(lastPathSlash, '');
  const nonSpecial = !['http', 'https', 'ws', 'wss', 'ftp', 'file'].includes(ours.scheme);
  if (nonSpecial && withoutTrailingSlash === theirs.href) return true;
  return ours.scheme === 'file' && /^file:\/\/[^/]*\/[a-z]:[^/?#]+\//i.test(theirs.href);
}

const mismatches = [];
let deviations = 0;
const mismatch = (input, what, ours, theirs) => mismatches.push({ input, what, ours, theirs });

inputs.forEach((input, index) => {
  const ours = JSON.parse(lines[index]);
  const theirs = parseWithNode(input);
  if (ours.ok !== theirs.ok) {
    mismatch(input, 'accept/reject', ours.ok ? ours.href : ours.error, theirs.ok ? theirs.href : 'rejected');
  } else if (ours.ok && knownNodeDeviation(ours, theirs)) {
    deviations += 1;
  } else if (ours.ok) {
    for (const key of ['href', 'scheme', 'port']) {
      if (ours[key] !== theirs[key]) mismatch(input, key, ours[key], theirs[key]);
    }
    // Node writes a missing host as "".
    if ((ours.host ?? '') !== theirs.host) mismatch(input, 'host', ours.host, theirs.host);
  } else if (!PARSER_ERRORS.has(ours.error)) {
    mismatch(input, 'error text', ours.error, 'one of the parser texts');
  }

  const expected = normalizeWithNode(input);
  if (expected.value !== undefined) {
    if (ours.normalized !== expected.value) mismatch(input, 'normalized', ours.normalized ?? ours.normalize_error, expected.value);
  } else if (expected.error !== undefined) {
    if (ours.normalize_error !== expected.error) mismatch(input, 'normalize error', ours.normalized ?? ours.normalize_error, expected.error);
  } else {
    const message = ours.normalize_error ?? '';
    const reason = message.startsWith(expected.errorPrefix) ? message.slice(expected.errorPrefix.length, -1) : null;
    if (!message.endsWith(')') || !PARSER_ERRORS.has(reason)) {
      mismatch(input, 'normalize error', ours.normalized ?? ours.normalize_error, `${expected.errorPrefix}...)`);
    }
  }
});

NORMALIZATION_TABLE.forEach(([input, canonical, message], index) => {
  const ours = JSON.parse(lines[index]);
  if (canonical !== null && ours.normalized !== canonical) mismatch(input, 'documented case', ours.normalized ?? ours.normalize_error, canonical);
  if (message !== null && ours.normalize_error !== message) mismatch(input, 'documented case', ours.normalized ?? ours.normalize_error, message);
  // A canonical address normalises to itself.
  if (canonical !== null) {
    const again = normalizeWithNode(canonical);
    if (again.value !== canonical) mismatch(canonical, 'idempotence (reference)', again.value, canonical);
  }
});

const accepted = lines.filter((line) => JSON.parse(line).ok).length;
console.log(`${inputs.length} inputs (${accepted} accepted), ${deviations} known Node deviations, ` +
            `${mismatches.length} mismatches`);
for (const m of mismatches.slice(0, 40)) console.log(JSON.stringify(m));
process.exit(mismatches.length === 0 ? 0 : 1);
