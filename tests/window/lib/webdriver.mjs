// A small W3C WebDriver client for WebKitWebDriver, which drives the
// program's own window when the program runs with --test-automation.
// Every request has a time limit, so a hung program fails a test instead of
// hanging it.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { createServer } from 'node:net';
import { setTimeout as sleep } from 'node:timers/promises';

const REQUEST_MS = 60_000;

async function freePort() {
  const server = createServer();
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const { port } = server.address();
  server.close();
  await once(server, 'close');
  return port;
}

export class WebDriverError extends Error {}

async function request(base, method, path, body) {
  const response = await fetch(base + path, {
    method,
    headers: body === undefined ? {} : { 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
    signal: AbortSignal.timeout(REQUEST_MS),
  });
  const reply = await response.json();
  if (!response.ok) {
    const { error, message } = reply.value ?? {};
    throw new WebDriverError(`${method} ${path}: ${error}: ${message}`);
  }
  return reply.value;
}

// Starts WebKitWebDriver with `env` (which the program it launches inherits)
// and waits until it takes sessions.
export async function startDriver(env) {
  const port = await freePort();
  // A group of its own, which the programs it starts join: see stop().
  const child = spawn('WebKitWebDriver', [`--port=${port}`], { env, stdio: ['ignore', 'pipe', 'pipe'], detached: true });
  let log = '';
  child.stdout.on('data', (d) => (log += d));
  child.stderr.on('data', (d) => (log += d));
  const base = `http://127.0.0.1:${port}`;
  const deadline = Date.now() + 15_000;
  for (;;) {
    try {
      const status = await request(base, 'GET', '/status');
      if (status.ready) break;
    } catch (e) {
      if (child.exitCode !== null || Date.now() > deadline) {
        child.kill();
        throw new Error(`WebKitWebDriver did not start: ${e.message}\n${log}`);
      }
    }
    await sleep(100);
  }
  return {
    base,
    log: () => log,
    // A program whose session ended without its window closing, as when
    // its web process crashed, would go on running, holding the driver's
    // output open and with it this process: the whole group ends.
    async stop() {
      const exited = child.exitCode === null ? once(child, 'exit') : null;
      try {
        process.kill(-child.pid, 'SIGTERM');
      } catch {
        // Nothing of the group is left.
      }
      await exited;
    },
  };
}

export class Session {
  constructor(base, id) {
    this.base = base;
    this.id = id;
  }

  // Launches `binary` with `args` and drives its window.
  static async create(driver, binary, args) {
    const value = await request(driver.base, 'POST', '/session', {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args } } },
    });
    return new Session(driver.base, value.sessionId);
  }

  call(method, path, body) {
    return request(this.base, method, `/session/${this.id}${path}`, body);
  }

  // `script` is a function body; its return value comes back as JSON.
  run(script, ...args) {
    return this.call('POST', '/execute/sync', { script, args });
  }

  // `script` is a function body that settles by calling `done(value)`.
  runAsync(script, ...args) {
    return this.call('POST', '/execute/async', {
      script: `const done = arguments[arguments.length - 1];\n${script}`,
      args,
    });
  }

  // Polls `script` (given `args`) until it returns something truthy.
  async waitFor(script, what, { ms = 30_000, args = [] } = {}) {
    const deadline = Date.now() + ms;
    for (;;) {
      const value = await this.run(script, ...args);
      if (value) return value;
      if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
      await sleep(100);
    }
  }

  // Types through the driver's keyboard, as a person would: each text is
  // sent key by key (WebDriver codes such as '\uE00C' for Escape included).
  keys(...texts) {
    const actions = texts.flatMap((t) => [...t].flatMap((c) => [{ type: 'keyDown', value: c }, { type: 'keyUp', value: c }]));
    return this.call('POST', '/actions', { actions: [{ type: 'key', id: 'keyboard', actions }] });
  }

  async screenshot() {
    return Buffer.from(await this.call('GET', '/screenshot'), 'base64');
  }

  delete() {
    return this.call('DELETE', '');
  }
}
