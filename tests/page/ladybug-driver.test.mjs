// The lady-beetle dialog against the real core: the default build's feedback form, and with a
// local HTTPS intake (tools/https_stub.py, a test CA made with openssl) the problem-report tabs
// sending a sealed report that the intake receives.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { generateKeyPairSync } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, openPage } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
let browser;
let work;
before(async () => {
  browser = await launchBrowser();
  work = mkdtempSync(path.join(tmpdir(), 'vl-page-ladybug-'));
});
after(async () => {
  await browser?.close();
  rmSync(work, { recursive: true, force: true });
});

function openssl(args) {
  const run = spawnSync('openssl', args, { encoding: 'utf8' });
  if (run.status !== 0) throw new Error(`openssl ${args[0]} failed: ${run.stderr}`);
}

// A CA and a certificate for 127.0.0.1 signed by it.
function makeTls(folder) {
  const file = (name) => path.join(folder, name);
  writeFileSync(file('server.ext'), 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n');
  openssl(['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-keyout', file('ca.key'),
    '-out', file('ca.pem'), '-days', '30', '-subj', '/CN=Velloran Page Test CA',
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign']);
  openssl(['req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-keyout', file('server.key'),
    '-out', file('server.csr'), '-subj', '/CN=127.0.0.1']);
  openssl(['x509', '-req', '-in', file('server.csr'), '-CA', file('ca.pem'), '-CAkey', file('ca.key'), '-CAcreateserial',
    '-out', file('server.pem'), '-days', '30', '-extfile', file('server.ext')]);
  return { ca: file('ca.pem'), cert: file('server.pem'), key: file('server.key') };
}

// The stub as a child leading its own process group; `port` once it listens.
async function startStub(tls, script, folder) {
  const scriptPath = path.join(folder, 'script.json');
  const log = path.join(folder, 'requests.jsonl');
  writeFileSync(scriptPath, JSON.stringify(script));
  const child = spawn('python3', [path.resolve(here, '../../tools/https_stub.py'), '--cert', tls.cert, '--key', tls.key,
    '--script', scriptPath, '--log', log], { detached: true, stdio: ['ignore', 'pipe', 'inherit'] });
  const port = await new Promise((resolve, reject) => {
    child.on('exit', (code) => reject(new Error(`the HTTPS stub ended with ${code}`)));
    createInterface({ input: child.stdout }).on('line', (line) => {
      const match = /^PORT (\d+)$/.exec(line);
      if (match) resolve(Number(match[1]));
    });
  });
  return {
    base: `https://127.0.0.1:${port}`,
    requests: () => {
      try {
        return readFileSync(log, 'utf8').split('\n').filter(Boolean).map((line) => JSON.parse(line));
      } catch {
        return [];
      }
    },
    stop: () => { try { process.kill(-child.pid, 'SIGKILL'); } catch { /* already gone */ } },
  };
}

const toastText = (page) => page.evaluate(() => document.querySelector('#toast .toast-message')?.textContent ?? null);

async function openDialog(page) {
  await page.waitForFunction(() => !document.getElementById('ladybug-button').classList.contains('hidden'), null,
    { timeout: 30000 });
  await page.click('#ladybug-button');
  await page.waitForFunction(() => document.getElementById('ladybug-dialog').open);
}

describe('lady-beetle dialog against the real core', () => {
  test('the default build opens Questions & feedback with the machine described', async () => {
    const { page, problems, close } = await openPage(browser, { mode: 'driver' });
    try {
      await openDialog(page);
      assert.equal(await page.textContent('#ladybug-title'), 'Questions & feedback');
      await page.waitForFunction(() => document.getElementById('fb-system').textContent.length > 0);
      assert.match(await page.textContent('#fb-system'), /^App: 0\.3\.206\nCore: 3\.135\n/);
      assert.equal(await page.evaluate(() => document.getElementById('ladybug-problem')?.classList.contains('hidden')
        || document.getElementById('ladybug-problem')?.getClientRects().length === 0), true);
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });

  test('a configured intake shows the report tabs and receives one sealed report', async () => {
    const tls = makeTls(mkdtempSync(path.join(work, 'tls-')));
    const stub = await startStub(tls, {
      '/v1/diagnostics': { status: 200, contentType: 'application/json', body: '{"accepted":true,"deliveryId":"d-7"}' },
    }, mkdtempSync(path.join(work, 'stub-')));
    const { publicKey } = generateKeyPairSync('x25519');
    const recipient = Buffer.from(publicKey.export({ format: 'jwk' }).x, 'base64url').toString('base64');
    const keyId = 'page-test-intake-key-0000001';
    const session = await openPage(browser, {
      mode: 'driver',
      beforeInject: async (_page, driver) => {
        const set = await driver.request('fn', 'set_delivery_endpoints', {
          intakeEndpoint: stub.base, intakePublicKey: recipient, intakeKeyId: keyId, webServiceBases: [], caFile: tls.ca,
        });
        assert.equal(set.ok, true, JSON.stringify(set));
      },
    });
    const { page, problems, close } = session;
    try {
      await openDialog(page);
      assert.equal(await page.textContent('#ladybug-title'), 'Help improve Velloran');
      await page.fill('#ladybug-comment', 'Export froze at 80 %');
      await page.click('#ladybug-send');
      await page.waitForFunction(() => /^Problem report delivered · [0-9a-f]{32}/.test(
        document.querySelector('#toast .toast-message')?.textContent ?? ''), null, { timeout: 30000 });
      const received = stub.requests();
      assert.equal(received.length, 1, JSON.stringify(received));
      assert.equal(received[0].method, 'POST');
      assert.equal(received[0].path, '/v1/diagnostics');
      const envelope = JSON.parse(received[0].body);
      assert.deepEqual(Object.keys(envelope), ['schemaVersion', 'keyId', 'reportId', 'ciphertext']);
      assert.equal(envelope.keyId, keyId);
      assert.ok((await toastText(page)).includes(envelope.reportId));
      // The comment travels sealed, never in the clear.
      assert.equal(received[0].body.includes('Export froze'), false);
      assert.deepEqual(problems, []);
    } finally {
      await close();
      stub.stop();
    }
  });
});
