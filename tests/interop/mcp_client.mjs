// kavo mcp driven by the official MCP TypeScript client, as an agent host drives it: the SDK
// spawns the server, checks every answer against its own schemas and matches answers by id.
// The app is the stand-in (kavo-standin). Run through run.sh, which passes the two binaries in
// KAVO_BIN and KAVO_STANDIN_BIN.
import {Client} from '@modelcontextprotocol/sdk/client/index.js';
import {StdioClientTransport} from '@modelcontextprotocol/sdk/client/stdio.js';
import {McpError} from '@modelcontextprotocol/sdk/types.js';
import assert from 'node:assert/strict';
import {execFileSync, spawn} from 'node:child_process';
import {mkdir, mkdtemp, readFile, rm, writeFile} from 'node:fs/promises';
import {tmpdir} from 'node:os';
import path from 'node:path';
import {after, before, describe, it} from 'node:test';

const kavoBin = process.env.KAVO_BIN;
const standinBin = process.env.KAVO_STANDIN_BIN;
assert.ok(kavoBin && standinBin, 'KAVO_BIN and KAVO_STANDIN_BIN must name the built binaries');

// What kavo tells every host, kept once for all the tests in tests/support.
const supportFile = (name) => readFile(new URL(`../support/${name}`, import.meta.url), 'utf8');
const BUILT_IN_TOOLS = (await supportFile('builtin_tools.txt')).split('\n').filter((n) => n);
const PLUGIN_TOOLS = ['notes__search', 'notes__count'];
const INSTRUCTIONS = (await supportFile('instructions.txt')).replace(/\n$/, '');

const TOKEN_REJECTED =
    'Kavo rejected the access token in local-api.json. If the token was just regenerated, try ' +
    'again; otherwise switch the local API off and on in Kavo > Settings > Local API.';

// The stand-in app in a folder of its own; it stops when its standard input closes.
async function startStandin(dir) {
  const child =
      spawn(standinBin, ['--dir', dir, '--stop-on-eof'], {stdio: ['pipe', 'pipe', 'inherit']});
  const exited =
      new Promise((resolve) => child.once('exit', (code, signal) => resolve({code, signal})));
  await new Promise((resolve, reject) => {
    let seen = '';
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (chunk) => {
      seen += chunk;
      if (seen.includes('listening')) resolve();
    });
    child.once('error', reject);
    exited.then(
        ({code, signal}) => reject(new Error(`kavo-standin ended early (${code ?? signal})`)));
  });
  const settingsPath = path.join(dir, 'local-api.json');
  const settings = JSON.parse(await readFile(settingsPath, 'utf8'));
  return {
    settingsPath,
    settings,
    // What a user or the app does on its own side, straight through the local API.
    async api(method, apiPath, body) {
      const reply = await fetch(`http://127.0.0.1:${settings.port}${apiPath}`, {
        method,
        headers: {Authorization: `Bearer ${settings.token}`, 'Content-Type': 'application/json'},
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      const envelope = await reply.json();
      assert.equal(envelope.ok, true, `${method} ${apiPath}: ${JSON.stringify(envelope)}`);
      return envelope.data;
    },
    async stop() {
      child.stdin.end();
      return exited;
    },
  };
}

// One kavo mcp session through the SDK. The transport keeps the child private; the handle is taken
// right after the spawn so the exit status can be checked once the client closes.
async function connectKavo(settingsPath) {
  const transport = new StdioClientTransport(
      {command: kavoBin, args: ['mcp', '--config', settingsPath], stderr: 'pipe'});
  let stderr = '';
  transport.stderr.setEncoding('utf8');
  transport.stderr.on('data', (chunk) => (stderr += chunk));
  const client = new Client({name: 'kavo-interop', title: 'Interop Check', version: '1.0.0'});
  await client.connect(transport);
  const child = transport._process;
  assert.ok(child, 'StdioClientTransport no longer keeps its child in _process');
  const exited = new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) {
      resolve({code: child.exitCode, signal: child.signalCode});
    } else {
      child.once('exit', (code, signal) => resolve({code, signal}));
    }
  });
  return {
    client,
    // Closing ends kavo's input; the SDK sends SIGTERM only if kavo has not exited 2 s later.
    async close() {
      await client.close();
      return {...(await exited), stderr};
    },
  };
}

function onlyText(result) {
  assert.equal(result.content.length, 1, JSON.stringify(result));
  assert.equal(result.content[0].type, 'text');
  return result.content[0].text;
}

async function succeeds(client, name, args) {
  const result = await client.callTool({name, arguments: args});
  assert.equal('isError' in result, false, `${name}: ${JSON.stringify(result)}`);
  return onlyText(result);
}

async function fails(client, name, args) {
  const result = await client.callTool({name, arguments: args});
  assert.equal(result.isError, true, `${name}: ${JSON.stringify(result)}`);
  return onlyText(result);
}

describe('kavo mcp with the official MCP client, against the stand-in app', () => {
  let dir;
  let app;
  let kavo;
  let client;

  before(async () => {
    dir = await mkdtemp(path.join(tmpdir(), 'kavo-interop-'));
    app = await startStandin(dir);
  });

  after(async () => {
    if (kavo) await kavo.close().catch(() => {});
    if (app) await app.stop();
    if (dir) await rm(dir, {recursive: true, force: true});
  });

  it('connects: initialize gives the server, its capabilities and instructions', async () => {
    kavo = await connectKavo(app.settingsPath);
    client = kavo.client;
    // The same version as kavo --version prints.
    const version = execFileSync(kavoBin, ['--version']).toString().replace(/^kavo |\n$/g, '');
    assert.deepEqual(client.getServerVersion(), {name: 'kavo', title: 'Kavo', version});
    assert.deepEqual(client.getServerCapabilities(), {tools: {listChanged: false}});
    assert.equal(client.getInstructions(), INSTRUCTIONS);
  });

  it('answers ping', async () => {
    assert.deepEqual(await client.ping(), {});
  });

  it('lists the built-in tools in order, then the plugin tools', async () => {
    const {tools} = await client.listTools();
    assert.deepEqual(tools.map((t) => t.name), [...BUILT_IN_TOOLS, ...PLUGIN_TOOLS]);
    for (const tool of tools) {
      assert.equal(tool.inputSchema.type, 'object', tool.name);
      assert.equal(typeof tool.title, 'string', tool.name);
      assert.equal(typeof tool.description, 'string', tool.name);
    }
    const byName = Object.fromEntries(tools.map((t) => [t.name, t]));
    assert.deepEqual(byName.read_clipboard.annotations, {readOnlyHint: true});
    assert.equal('required' in byName.read_clipboard.inputSchema, false);
    assert.deepEqual(byName.change_clipboard.annotations, {destructiveHint: true});
    assert.deepEqual(byName.change_clipboard.inputSchema.required, ['id', 'action']);
    assert.deepEqual(byName.activity.inputSchema.properties.icon.enum.at(-1), null);
    // Plugin entries pass through with their own members.
    assert.equal(byName.notes__search.title, 'Search today\'s note');
    assert.deepEqual(byName.notes__search.inputSchema.required, ['query']);
    assert.deepEqual(byName.notes__count.annotations, {readOnlyHint: true});
  });

  it('notify, add_todo and append_note reach the app and answer their texts', async () => {
    assert.equal(
        await succeeds(
            client, 'notify', {title: 'Build finished', body: 'All green', durationMs: 3000}),
        'Shown on the Kavo island.');
    assert.equal(
        await succeeds(client, 'add_todo', {title: ' Review the interop run ', project: 'kavo'}),
        'Added to Kavo\'s todos: ' +
            '{"id":"todo-1","list":"today","project":"kavo","title":"Review the interop run"}');
    assert.equal(
        await succeeds(client, 'append_note', {text: '  interop line one  '}),
        'Appended to today\'s note in Kavo.');
    assert.equal(
        await succeeds(client, 'append_note', {text: 'interop line two'}),
        'Appended to today\'s note in Kavo.');
  });

  it('forwards plugin tools; the app\'s refusal is a failed result', async () => {
    assert.equal(await succeeds(client, 'notes__count', {}), 'Today\'s note has 2 lines.');
    assert.equal(await succeeds(client, 'notes__search', {query: 'one'}), 'interop line one');
    assert.equal(
        await fails(client, 'nobody__here', {}),
        'Kavo could not find it: No plugin offers the tool nobody__here.');
  });

  it('read_clipboard returns the entries as pretty JSON, filtered and cut', async () => {
    const all = await succeeds(client, 'read_clipboard', {});
    assert.ok(all.startsWith('[\n  {\n    "copiedAt": '), all);
    const entries = JSON.parse(all);
    assert.deepEqual(entries.map((e) => e.id), ['c5', 'c4', 'c3', 'c2', 'c1']);
    for (const entry of entries) {
      assert.deepEqual(Object.keys(entry), ['copiedAt', 'favorite', 'id', 'text', 'truncated']);
    }
    assert.deepEqual(
        JSON.parse(await succeeds(client, 'read_clipboard', {limit: 2})).map((e) => e.id),
        ['c5', 'c4']);
    const hello = JSON.parse(await succeeds(client, 'read_clipboard', {query: '  HeLLo '}));
    assert.deepEqual(hello.map((e) => [e.id, e.favorite]), [['c3', true]]);
    assert.equal(
        await succeeds(client, 'read_clipboard', {query: 'no such text'}),
        'No matching text in Kavo\'s clipboard history.');
  });

  it('change_clipboard is allowed on the island and changes the entry', async () => {
    assert.equal(
        await succeeds(client, 'change_clipboard', {id: ' c3 ', action: 'unpin'}),
        'Done: the user allowed it on the Kavo island.');
    const hello = JSON.parse(await succeeds(client, 'read_clipboard', {query: 'hello'}));
    assert.deepEqual(hello.map((e) => [e.id, e.favorite]), [['c3', false]]);
  });

  it('ask_user calls run side by side and each gets the answer to its own question', async () => {
    const [chosen, yesNo] = await Promise.all([
      succeeds(client, 'ask_user', {
        question: 'Which fruit?',
        options: [{id: 'a', label: 'Apple'}, {id: 'b', label: 'Banana'}],
        timeoutSeconds: 30,
      }),
      succeeds(client, 'ask_user', {question: 'Deploy now?', timeoutSeconds: 30}),
    ]);
    assert.equal(chosen, 'The user chose "Apple" (id a).');
    assert.equal(yesNo, 'The user answered yes.');
  });

  it('activity: start, update, a wait answered by a press, end, remove', async () => {
    const id = 'interop-build';
    const buttons = [{id: 'retry', label: 'Retry'}, {id: 'stop', label: 'Stop'}];
    assert.equal(
        await succeeds(
            client, 'activity', {action: 'start', id, title: 'Build', icon: 'build', buttons}),
        'Showing "interop-build" on the Kavo island.');
    assert.equal(
        await succeeds(client, 'activity', {action: 'start', id, title: 'Build again'}),
        'Updated the existing activity "interop-build" on the Kavo island (running).');
    assert.equal(
        await succeeds(client, 'activity', {action: 'update', id, progress: 0.5}),
        'Updated "interop-build" (running).');

    // The client's name and title from initialize reach the app as the activity's source.
    const [shown] = (await app.api('GET', '/v1/activities')).filter((a) => a.id === id);
    assert.equal(shown.source, 'mcp-kavo-interop');
    assert.equal(shown.name, 'Interop Check');
    assert.equal(shown.progress, 0.5);

    // Nothing presses until the ping is back, so the wait is still open while kavo answers it.
    let waitDone = false;
    const wait = succeeds(client, 'activity', {action: 'wait', id, timeoutSeconds: 60})
                     .finally(() => (waitDone = true));
    assert.deepEqual(await client.ping(), {});
    assert.equal(waitDone, false);
    await app.api('POST', '/control/press', {id, button: 'stop'});
    assert.equal(await wait, 'The user pressed the button "stop".');

    assert.equal(
        await succeeds(client, 'activity', {action: 'end', id, state: 'failed'}),
        'Ended "interop-build" (failed); it leaves the island in a few seconds.');
    assert.equal(
        await succeeds(client, 'activity', {action: 'wait', id, timeoutSeconds: 5}),
        'The activity ended (failed) before a button was pressed.');
    assert.equal(
        await succeeds(client, 'activity', {action: 'remove', id}),
        'Removed "interop-build" from the Kavo island.');
  });

  it('a call the client gives up on runs to its end but sends no late answer', async () => {
    // The SDK cancels a request when its own time-out ends it, and reports any answer that comes
    // after that as an error of the connection.
    const errors = [];
    const previous = client.onerror;
    client.onerror = (error) => errors.push(error);
    try {
      const id = 'interop-cancel';
      await succeeds(client, 'activity', {
        action: 'start',
        id,
        title: 'Cancelled wait',
        state: 'waiting',
        buttons: [{id: 'go', label: 'Go'}],
      });
      await assert.rejects(
          client.callTool(
              {name: 'activity', arguments: {action: 'wait', id, timeoutSeconds: 60}}, undefined,
              {timeout: 300}),
          (error) => error instanceof McpError && /timed out/i.test(error.message));
      // On a busy machine the wait may reach the app only after the client gave up: the press
      // is for that wait, so it waits until the app holds it.
      for (let tries = 0; (await app.api('GET', `/control/waits?id=${id}`)).waits === 0; ++tries) {
        assert.ok(tries < 200, 'the cancelled wait never reached the app');
        await new Promise((resolve) => setTimeout(resolve, 50));
      }
      await app.api('POST', '/control/press', {id, button: 'go'});
      // The cancelled wait takes the press (had it stopped early, the press would answer this
      // wait instead); this wait's second leaves a late answer, had there been one, time to come.
      assert.equal(
          await succeeds(client, 'activity', {action: 'wait', id, timeoutSeconds: 1}),
          'No button was pressed in time; the activity is still waiting. Call wait again to keep ' +
              'waiting.');
      assert.deepEqual(errors.map(String), []);
      await succeeds(client, 'activity', {action: 'remove', id});
    } finally {
      client.onerror = previous;
    }
  });

  it('a refused call arrives as JSON-RPC error -32602 with the tool\'s message', async () => {
    const cases = [
      ['notify', {title: '   '}, 'title must be a non-empty string'],
      [
        'notify', {title: 'x', durationMs: 999},
        'durationMs must be a whole number from 1000 to 30000'
      ],
      ['Notify', {title: 'x'}, 'Unknown tool: Notify'],
      ['read_clipboard', {limit: 51}, 'limit must be a whole number from 1 to 50'],
      ['activity', {action: 'stop', id: 'x'}, 'unknown action stop'],
      [
        'ask_user', {question: 'Go?', options: [{id: 'a', label: 'A'}]},
        'options must be a list of 2 to 4 { id, label }, or left out for yes / no'
      ],
      ['change_clipboard', {id: 'c3/x', action: 'copy'}, 'id must come from read_clipboard'],
    ];
    for (const [name, args, message] of cases) {
      await assert.rejects(client.callTool({name, arguments: args}), (error) => {
        assert.ok(error instanceof McpError, `${name}: ${error}`);
        assert.equal(error.code, -32602, name);
        assert.equal(error.message, `MCP error -32602: ${message}`);
        return true;
      });
    }
    // The session goes on after the refusals.
    assert.deepEqual(await client.ping(), {});
  });

  it('closing the client ends kavo with status 0 and nothing on standard error', async () => {
    const closing = kavo;
    kavo = undefined;
    assert.deepEqual(await closing.close(), {code: 0, signal: null, stderr: ''});
  });

  it('with a rejected token: built-in tools only, calls fail with the 401 text', async () => {
    // Same app, a settings file of its own whose token the app does not know.
    const wrongDir = path.join(dir, 'wrong-token');
    await mkdir(wrongDir);
    const wrongPath = path.join(wrongDir, 'local-api.json');
    await writeFile(wrongPath, JSON.stringify({...app.settings, token: 'not-the-token'}));

    const session = await connectKavo(wrongPath);
    let ended;
    try {
      const {tools} = await session.client.listTools();
      assert.deepEqual(tools.map((t) => t.name), BUILT_IN_TOOLS);
      assert.equal(await fails(session.client, 'notify', {title: 'Hello'}), TOKEN_REJECTED);
      assert.equal(await fails(session.client, 'notes__count', {}), TOKEN_REJECTED);
    } finally {
      ended = await session.close();
    }
    assert.deepEqual(ended, {code: 0, signal: null, stderr: ''});
  });
});
