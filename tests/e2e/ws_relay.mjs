// Serves relay_page.html on loopback and opens it in the system Chromium from two
// origins: http://localhost:PORT, which the bridge allows, and http://refused.test:PORT
// (mapped to 127.0.0.1 inside the browser), which it refuses. Each page opens the
// WebSocket given as the first argument and reports what happened; the reports are
// printed as one line "RESULT <json>".
//
// Usage: node ws_relay.mjs wss://localhost:51925/ws
// The browser reads its certificate trust from $HOME/.pki/nssdb.
import { readFileSync } from 'node:fs';
import http from 'node:http';
import { chromium } from 'playwright-core';

const wsURL = process.argv[2];
if (!wsURL) {
  console.error('usage: node ws_relay.mjs WEBSOCKET-URL');
  process.exit(2);
}
const page = readFileSync(new URL('./relay_page.html', import.meta.url));
const kRefusedHost = 'refused.test';

const server = http.createServer((req, res) => {
  if (!req.url.startsWith('/relay.html')) {
    res.writeHead(404).end();
    return;
  }
  res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
  res.end(page);
});
await new Promise((resolve, reject) => {
  server.once('error', reject);
  server.listen(0, '127.0.0.1', resolve);
});
const port = server.address().port;

let browser;
let failed = false;
const pages = [];
try {
  browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    timeout: 60000,
    args: [
      '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync',
      `--host-resolver-rules=MAP ${kRefusedHost} 127.0.0.1`,
      '--disable-features=HttpsUpgrades,HttpsFirstBalancedModeAutoEnable',
    ],
  });
  for (const origin of [`http://localhost:${port}`, `http://${kRefusedHost}:${port}`]) {
    const context = await browser.newContext();
    const tab = await context.newPage();
    try {
      await tab.goto(`${origin}/relay.html?ws=${encodeURIComponent(wsURL)}`, { timeout: 20000 });
      const handle = await tab.waitForFunction(() => window.relayResult, null, { timeout: 25000 });
      pages.push({ served: origin, report: await handle.jsonValue() });
    } catch (e) {
      failed = true;
      pages.push({ served: origin, failure: String(e) });
    } finally {
      await context.close();
    }
  }
} catch (e) {
  failed = true;
  pages.push({ failure: String(e) });
} finally {
  if (browser) await browser.close();
  server.close();
}
console.log('RESULT ' + JSON.stringify({ pages }));
process.exit(failed ? 1 : 0);
