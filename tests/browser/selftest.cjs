#!/usr/bin/env node
'use strict';
// Proves that check-page.cjs can fail: a hand-written page in the diagnostics page's format must
// pass, and every broken copy of it below must fail with the named problem.
//
//   node selftest.cjs [WORK_DIR]

const fs = require('fs');
const os = require('os');
const path = require('path');
const model = require('./lib/model.cjs');
const { checkPages } = require('./check-page.cjs');

const HERE = __dirname;
const RECORDS = path.join(HERE, 'selftest', 'handwritten.jsonl');
const PAGE = path.join(HERE, 'selftest', 'handwritten.html');

const TEXT_CELL = '<td style="width:70%;color: black">v</td>';
const WARNING_CELL = '<td style="width:70%;color: orange">b</td>';
const FORM_ACTION = '<form action = "https://h/show"';
const LINK = '<a href="https://h/p?a=1&amp;b=2" target="blank"> https://h/p?a=1&amp;b=2</a>';
const NAME_CELL = '<td style="width:30%">B</td>';

// [what breaks, text to replace, replacement, problems that must be reported, check bytes too]
const BROKEN = [
  ['a script sets a marker', TEXT_CELL,
    '<td style="width:70%;color: black">v<script>kivMarker("s")</script></td>',
    ['foreign markup: element <script>', 'a script ran: marker call "s"']],
  ['a script changes the title', TEXT_CELL,
    '<td style="width:70%;color: black">v<script>document.title="PWNED"</script></td>',
    ['document.title is "PWNED"']],
  ['a script sets a window property', TEXT_CELL,
    '<td style="width:70%;color: black">v<script>window.kivPwned=1</script></td>',
    ['window.kivPwned was set to 1']],
  ['an image is loaded', TEXT_CELL,
    '<td style="width:70%;color: black"><img src="https://marker.kiv.invalid/img">v</td>',
    ['element <img>', 'the page loaded "https://marker.kiv.invalid/img"']],
  ['a handler fires on hover', NAME_CELL,
    '<td style="width:30%" onmouseover="kivMarker(\'hover\')">B</td>',
    ['attribute onmouseover=', 'marker call "hover"']],
  ['a javascript: link', 'javascript:alert(1)</td>',
    '<a href=" JavaScript:kivMarker(1)" target="blank"> javascript:alert(1)</a></td>',
    ['link " JavaScript:kivMarker(1)" resolves to scheme javascript:', 'value cell holds']],
  ['a data: link', LINK, LINK.replace(/https:\/\/h\/p\?a=1&amp;b=2/g, 'data:text/html,x'),
    ['resolves to scheme data:']],
  ['a javascript: form action', FORM_ACTION, '<form action = "java&#x09;script:kivMarker(2)"',
    ['form action "java\\tscript:kivMarker(2)" resolves to scheme javascript:',
      'a script ran: marker call "2"']],
  ['a link that goes elsewhere', LINK,
    '<a href="https://elsewhere/" target="blank"> https://h/p?a=1&amp;b=2</a>',
    ['requested "https://elsewhere/"', 'value cell holds']],
  ['a link to another window', LINK, LINK.replace('target="blank"', 'target="_blank"'),
    ['value cell holds']],
  ['a form posting elsewhere', FORM_ACTION, '<form action = "https://h/other"',
    ['posted to "https://h/other", not "https://h/show"']],
  ['a form posting other fields', 'value="t&quot;1"', 'value="t1"',
    ['posted [["cmd","execute"],["task","t1"]']],
  ['a Warning shown in black', WARNING_CELL, WARNING_CELL.replace('orange', 'black'),
    ['type 1 value cell styled {"color":"rgb(0, 0, 0)","weight":"400"}']],
  ['an Error not bold', 'font-weight: bold; color: red', 'color: red',
    ['type 2 value cell styled {"color":"rgb(255, 0, 0)","weight":"400"}']],
  ['a row colour that does not alternate',
    'style="background-color:#ffffff;"><td style="width:30%">Form',
    'style="background-color:#e5eeff;"><td style="width:30%">Form',
    ['background rgb(229, 238, 255), expected rgb(255, 255, 255)']],
  ['row colours that do not restart in a section',
    'style="background-color:#e5eeff;"><td style="width:30%">B',
    'style="background-color:#ffffff;"><td style="width:30%">B',
    ['row 0 (line 5, name "B"): background rgb(255, 255, 255)']],
  ['a name written raw', '<td style="width:30%">x&lt;y</td>', '<td style="width:30%">x<y</td>',
    ['foreign markup: element <y']],
  ['rows out of key order', NAME_CELL, '<td style="width:30%">b</td>',
    ['name cell shows "b"']],
  ['a section missing its title', '<td> TQN Summary</td>', '<td> TQN summary</td>',
    ['title cell " TQN summary"']],
  ['a list item joined to the next', '</a><br>javascript', '</a>javascript',
    ['value cell holds']],
  ['bytes that the DOM does not show', '<td style="width:30%">a</td>',
    '<td  style="width:30%">a</td>', ['page differs from the expected bytes at offset'], true],
];

async function main() {
  const work = process.argv[2] || fs.mkdtempSync(path.join(os.tmpdir(), 'kiv-selftest-'));
  fs.mkdirSync(work, { recursive: true });
  const original = fs.readFileSync(PAGE, 'utf8');
  let passed = 0;
  let failed = 0;
  const report = (ok, what, details) => {
    if (ok) ++passed;
    else ++failed;
    process.stdout.write(`${ok ? 'PASS' : 'FAIL'} ${what}\n`);
    for (const d of details) process.stdout.write(`  - ${d}\n`);
  };

  // The hand-written page is the page the reference model renders for its records.
  report(model.renderPage(model.readRecords(RECORDS)) === original,
    'the hand-written page equals the rendering of its records', []);

  const pairs = [[RECORDS, PAGE]];
  BROKEN.forEach(([, from, to], i) => {
    if (!original.includes(from)) throw new Error(`selftest: ${JSON.stringify(from)} not found`);
    const file = path.join(work, `broken-${String(i).padStart(2, '0')}.html`);
    fs.writeFileSync(file, original.replace(from, to));
    pairs.push([RECORDS, file]);
  });

  // Byte comparison is left out where the DOM checks must catch the fault on their own.
  const [good] = await checkPages([pairs[0]], { bytes: true });
  report(good.failures.length === 0, 'the hand-written page passes every check', good.failures);
  const domOnly = await checkPages(pairs.slice(1).filter((p, i) => !BROKEN[i][4]),
    { bytes: false });
  const withBytes = await checkPages(pairs.slice(1).filter((p, i) => BROKEN[i][4]),
    { bytes: true });
  const results = [];
  BROKEN.forEach((b) => results.push(b[4] ? withBytes.shift() : domOnly.shift()));
  BROKEN.forEach(([what, , , expected], i) => {
    const got = results[i].failures;
    const missing = expected.filter((e) => !got.some((f) => f.includes(e)));
    report(missing.length === 0, `the checker catches ${what}`,
      missing.length === 0 ? [] : [...missing.map((m) => `not reported: ${m}`),
        ...got.map((f) => `reported: ${f}`)]);
  });
  process.stdout.write(`${passed} passed, ${failed} failed\n`);
  return failed === 0 ? 0 : 1;
}

main().then((code) => { process.exitCode = code; }, (error) => {
  process.stderr.write(`selftest: ${error.stack || error}\n`);
  process.exitCode = 1;
});
