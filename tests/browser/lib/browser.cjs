'use strict';
// Starts headless Chromium through playwright-core and shows local pages in it with no network:
// every request is answered here, the page itself from its file and everything else refused and
// written down, so a check can see what a page tried to load.

const fs = require('fs');
const os = require('os');
const path = require('path');

let playwright;
try {
  playwright = require('playwright-core');
} catch (error) {
  throw new Error('playwright-core is not installed: run scripts/test-browser, which installs ' +
    'it into build/browser/npm, or set NODE_PATH to a node_modules folder that holds it');
}

// The origin the pages are shown under: plain http, since Chromium holds a post from an https page
// to an http address for a warning. ".invalid" names never resolve, and no request leaves the
// browser anyway.
const PAGE_ORIGIN = 'http://page.kiv.invalid';

// Chromium from the setting KIV_CHROMIUM, or the first chromium found on PATH.
function findChromium() {
  if (process.env.KIV_CHROMIUM) return process.env.KIV_CHROMIUM;
  const names = ['chromium', 'chromium-browser', 'google-chrome', 'google-chrome-stable'];
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    for (const name of names) {
      const candidate = path.join(dir || '.', name);
      try {
        fs.accessSync(candidate, fs.constants.X_OK);
        return candidate;
      } catch (error) {
        // not here
      }
    }
  }
  throw new Error('no chromium on PATH (install Debian\'s chromium, or set KIV_CHROMIUM)');
}

class Browser {
  // Launches Chromium with a fresh profile folder, removed again by close().
  static async launch() {
    const self = new Browser();
    self.profile = fs.mkdtempSync(path.join(os.tmpdir(), 'kiv-chromium-'));
    const isRoot = typeof process.getuid === 'function' && process.getuid() === 0;
    self.context = await playwright.chromium.launchPersistentContext(self.profile, {
      executablePath: findChromium(),
      headless: true,
      // Chromium's sandbox cannot start as root; for every other user it stays on.
      chromiumSandbox: !isRoot,
      args: [
        '--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking',
        '--disable-component-update', '--disable-sync', '--disable-quic',
      ],
      viewport: { width: 1100, height: 800 },
      offline: false,
    });
    self.pages = new Map();     // URL -> bytes served for it
    self.requests = [];         // every request, in order; served: answered with a page
    self.log = [];              // the same, emptied only by its user
    await self.context.route('**/*', async (route) => {
      const request = route.request();
      const body = self.pages.get(request.url());
      const served = body !== undefined && request.method() === 'GET';
      const entry = {
        url: request.url(), method: request.method(), postData: request.postData(), served,
        frameUrl: safeFrameUrl(request),
      };
      self.requests.push(entry);
      self.log.push(entry);
      if (served) {
        // No charset in the header: the page's own declaration has to make it UTF-8.
        await route.fulfill({ status: 200, headers: { 'content-type': 'text/html' }, body });
        return;
      }
      await route.abort('blockedbyclient');
    });
    return self;
  }

  // Makes the file reachable at a URL of PAGE_ORIGIN and returns that URL.
  serve(file) {
    const url = `${PAGE_ORIGIN}/${encodeURIComponent(path.basename(file))}`;
    this.pages.set(url, fs.readFileSync(file));
    return url;
  }

  async close() {
    await this.context.close();
    fs.rmSync(this.profile, { recursive: true, force: true });
  }
}

function safeFrameUrl(request) {
  try {
    return request.frame().url();
  } catch (error) {
    return '';
  }
}

module.exports = { Browser, PAGE_ORIGIN, findChromium };
