#!/usr/bin/env node
// Starts kavo from a Claude Desktop bundle as Claude Desktop is reported to, and checks that it
// answers:
//
//   node scripts/macos/check_bundle.mjs BUNDLE KAVO
//
// BUNDLE is a .mcpb; KAVO a kavo that runs on this machine, put in the place of the bundle's
// binary (the manifest's entry_point). The bundle is unpacked by mcpb's own code and then every
// file is made mode 0600, which is what Claude Desktop leaves behind whatever the zip says; the
// server's command is resolved by mcpb's own config code (${__dirname} and the rest) and
// spawned with the manifest's env, as an ordinary user (nobody) when run as root, since root
// reads files an ordinary user cannot. It must then answer initialize and a tools/list whose
// tools are the manifest's, in order, and end with status 0 when its input closes.
// mcpb is the one installed beside this script from package-lock.json (npm ci there).
// Exits 0 when all of that holds, 1 with what went wrong, 2 on a wrong command line.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

// Only a guard against a kavo that never answers; a slow machine is not a failure.
const kGiveUpSeconds = 120;

const fail = (message) => {
  console.error(`check_bundle: ${message}`);
  process.exit(1);
};

if (process.argv.length !== 4) {
  console.error('usage: node scripts/macos/check_bundle.mjs BUNDLE KAVO');
  process.exit(2);
}
const [bundle, kavo] = process.argv.slice(2).map((p) => path.resolve(p));

let mcpb;
try {
  mcpb = await import('@anthropic-ai/mcpb');
} catch (error) {
  fail(`cannot load mcpb (npm ci in ${path.dirname(new URL(import.meta.url).pathname)}): ` +
       error.message);
}

// Who runs the server: nobody when we are root, ourselves otherwise.
const asNobody = process.getuid() === 0;
const user = asNobody ? {
  uid: Number(spawnSync('id', ['-u', 'nobody'], { encoding: 'utf8' }).stdout),
  gid: Number(spawnSync('id', ['-g', 'nobody'], { encoding: 'utf8' }).stdout),
} : { uid: process.getuid(), gid: process.getgid() };
if (!Number.isInteger(user.uid) || !Number.isInteger(user.gid)) fail('no user nobody here');

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'kavo-check-bundle-'));
process.on('exit', () => fs.rmSync(scratch, { recursive: true, force: true }));
// The user's own folder, as a host's would be: theirs, reachable, and holding the bundle.
fs.chmodSync(scratch, 0o755);
for (let at = path.dirname(scratch); asNobody && at !== '/'; at = path.dirname(at)) {
  if (!(fs.statSync(at).mode & 0o001)) {
    fail(`nobody cannot enter ${at}: set TMPDIR to a folder that everyone can enter`);
  }
}
const home = path.join(scratch, 'home');
const unpacked = path.join(home, 'extension');
if (!(await mcpb.unpackExtension({ mcpbPath: bundle, outputDir: unpacked, silent: true }))) {
  fail(`mcpb cannot unpack ${bundle}`);
}
const manifest = JSON.parse(fs.readFileSync(path.join(unpacked, 'manifest.json'), 'utf8'));
const binary = path.join(unpacked, manifest.server?.entry_point ?? '');
if (!fs.existsSync(binary) || !fs.statSync(binary).isFile()) {
  fail(`the manifest's entry_point ${manifest.server?.entry_point} is not a file in the bundle`);
}
fs.copyFileSync(kavo, binary);

// Every file 0600 and every folder 0700, owned by the user who runs the server.
const own = (at) => {
  const isFolder = fs.statSync(at).isDirectory();
  fs.chmodSync(at, isFolder ? 0o700 : 0o600);
  fs.chownSync(at, user.uid, user.gid);
  if (isFolder) for (const name of fs.readdirSync(at)) own(path.join(at, name));
};
own(home);

const config = await mcpb.getMcpConfigForManifest({
  manifest,
  extensionPath: unpacked,
  systemDirs: { HOME: home, DESKTOP: home, DOCUMENTS: home, DOWNLOADS: home },
  userConfig: {},
  pathSeparator: '/',
});
if (!config) fail('mcpb resolves no server command from the manifest');
const who = asNobody ? 'nobody' : 'this user';
console.log(`check_bundle: as ${who}: ${JSON.stringify([config.command, ...(config.args ?? [])])}` +
            ` env ${JSON.stringify(config.env ?? {})}`);

// KAVO_HOME names no settings file: no app answers, so tools/list holds the built-in tools only.
const env = { PATH: '/usr/bin:/bin', HOME: home, ...config.env,
              KAVO_HOME: path.join(scratch, 'no-app') };
const server = spawn(config.command, config.args ?? [], {
  cwd: home, env, uid: user.uid, gid: user.gid, stdio: ['pipe', 'pipe', 'pipe'],
});
server.on('error', (error) => fail(`spawn: ${error.message}`));
let stderr = '';
server.stderr.on('data', (chunk) => { stderr += chunk; });
const giveUp = setTimeout(() => {
  server.kill('SIGKILL');
  fail(`no answer within ${kGiveUpSeconds} s; standard error: ${stderr}`);
}, kGiveUpSeconds * 1000);

const send = (message) => server.stdin.write(JSON.stringify({ jsonrpc: '2.0', ...message }) + '\n');
send({ id: 1, method: 'initialize', params: {
  protocolVersion: '2025-06-18', capabilities: {},
  clientInfo: { name: 'check_bundle', version: '1' } } });
const answers = new Map();
const lines = readline.createInterface({ input: server.stdout });
lines.on('line', (line) => {
  const message = JSON.parse(line);
  answers.set(message.id, message);
  if (message.id === 1) {
    send({ method: 'notifications/initialized' });
    send({ id: 2, method: 'tools/list' });
  } else if (message.id === 2) {
    server.stdin.end();
  }
});

const [status, signal] = await new Promise((resolve) => {
  server.on('close', (code, killedBy) => resolve([code, killedBy]));
});
clearTimeout(giveUp);
const initialized = answers.get(1)?.result?.serverInfo?.name;
const listed = answers.get(2)?.result?.tools?.map((tool) => tool.name);
if (!initialized || !listed) {
  fail(`kavo did not answer initialize and tools/list (status ${status}, signal ${signal}); ` +
       `standard error: ${stderr.trim()}`);
}
const announced = (manifest.tools ?? []).map((tool) => tool.name);
if (JSON.stringify(listed) !== JSON.stringify(announced)) {
  fail(`tools/list gives ${listed.join(' ')}, the bundle's manifest.json announces ` +
       announced.join(' '));
}
if (status !== 0) fail(`kavo ended with status ${status}, signal ${signal}: ${stderr.trim()}`);
const mode = (fs.statSync(binary).mode & 0o777).toString(8);
console.log(`check_bundle: ${initialized} answered initialize and tools/list (${listed.length} ` +
            `tools, the manifest's); ${manifest.server.entry_point} went from mode 600 to ${mode}`);
