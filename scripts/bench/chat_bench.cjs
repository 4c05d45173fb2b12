// The chat panel with a session of 1,000 messages, in Debian's chromium against the real daemon: the
// time to show the session (a click on it in the session list, and a reload that shows the stored
// conversation), and the time to append one message (the user's, and the assistant's reply once the
// run's answer is read), each until the frame after the change is painted.
// Goals: shown in under 1 s; one reply appended in under 50 ms.
// Usage: node scripts/bench/chat_bench.cjs [build dir] [messages] [rounds]; PEXA_SERVER names another daemon.
'use strict';

const fs = require('node:fs');
const path = require('node:path');

const { root, browserBench } = require('./browser_bench.cjs');

const build = path.resolve(process.argv[2] || path.join(root, 'build'));
const count = Number(process.argv[3] || 1000);
const rounds = Number(process.argv[4] || 7);
const { launchBrowser, makePackage, newPage, sandbox, startDaemon } = browserBench(build);

const SID = 'sbench-1000';

/** A long conversation as the run route stores it: short questions, answers with paragraphs and lists. */
function session(n) {
  const messages = [];
  for (let i = 0; i < n; i++) {
    const text =
      i % 2 === 0
        ? `Вопрос ${i}: как дела с задачей номер ${i} и что осталось сделать до пятницы?`
        : `Ответ на ${i - 1}: **сделано** почти всё.\n\n- собрать отчёт по <продажам> & расходам\n- проверить ` +
          `таблицы **за квартал**\n- отправить письмо\n\nОсталось немного: ${'текст ответа '.repeat(12)}`;
    messages.push({ role: i % 2 === 0 ? 'user' : 'assistant', text, ts: 1700000000 + i });
  }
  return { id: SID, title: 'Длинный чат', created: 1700000000, updated: 1700000000 + n, messages, brief: null, pinned: false };
}

const stats = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return `median ${s[s.length >> 1].toFixed(1)} ms, min ${s[0].toFixed(1)} ms, max ${s.at(-1).toFixed(1)} ms`;
};

// In the page: resolves with performance.now() at the frame painted after `n` messages are on screen.
function paintedWith(n) {
  const shown = () => document.querySelectorAll('[data-testid="chat-user"], [data-testid="chat-assistant"]').length;
  return new Promise((resolve) => {
    const painted = () => requestAnimationFrame(() => setTimeout(() => resolve(performance.now()), 0));
    if (shown() === n) return painted();
    const watch = new MutationObserver(() => {
      if (shown() !== n) return;
      watch.disconnect();
      painted();
    });
    watch.observe(document.body, { childList: true, subtree: true });
  });
}

async function main() {
  const box = sandbox('pexa-chat-bench-');
  makePackage(box.catalog, { id: 'alpha', title: 'Альфа' });
  const file = path.join(box.catalog, 'chats', 'alpha', 'default', `${SID}.json`);
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, JSON.stringify(session(count), null, 2));
  console.log(`session of ${count} messages: ${(fs.statSync(file).size / 1000).toFixed(0)} kB`);

  const daemon = await startDaemon(box);
  const browser = await launchBrowser();
  try {
    const page = await newPage(browser);
    // The moment the run's answer has been read, as the chat reads it.
    await page.addInitScript(() => {
      const json = Response.prototype.json;
      Response.prototype.json = async function () {
        const v = await json.call(this);
        if (/\/run$/.test(new URL(this.url).pathname)) window.__answered = performance.now();
        return v;
      };
    });
    await page.goto(daemon.url + '/');
    await page.getByTestId('package-row-alpha').click();
    await page.getByRole('tab', { name: 'Чат' }).click();
    const row = page.getByTestId('chat-session').filter({ hasText: 'Длинный чат' });
    await row.waitFor();
    // A warm-up run compiles the nodes, so the measured runs are the daemon's ordinary ones.
    await page.getByTestId('chat-input').fill('разогрев');
    await page.getByTestId('chat-input').press('Enter');
    await page.getByTestId('chat-assistant').waitFor({ timeout: 120000 });

    const open = [];
    for (let r = 0; r < rounds; r++) {
      await page.getByRole('button', { name: '＋ Новая сессия' }).click();
      await page.getByText('Начните диалог с агентом канваса.').waitFor();
      open.push(
        await page.evaluate(
          async ({ n, paintedWith }) => {
            const t0 = performance.now();
            const done = new Function(`return (${paintedWith})`)()(n);
            document.querySelector('[data-session-id="sbench-1000"]').click();
            return (await done) - t0;
          },
          { n: count, paintedWith: paintedWith.toString() },
        ),
      );
    }
    console.log(`session of ${count} shown after a click in the list: ${stats(open)} over ${rounds} rounds`);

    const reload = [];
    for (let r = 0; r < rounds; r++) {
      await page.reload({ waitUntil: 'commit' });
      await page.getByRole('tab', { name: 'Чат' }).click({ timeout: 60000 });
      const t = await page.evaluate(
        ({ n, paintedWith }) => new Function(`return (${paintedWith})`)()(n),
        { n: count, paintedWith: paintedWith.toString() },
      );
      reload.push(t);
    }
    console.log(`stored conversation of ${count} shown after a reload (from navigation, tab click included): ${stats(reload)}`);

    // Appends: the conversation of `count` grows by the user's message, then by the reply.
    await page.getByTestId('chat-session').filter({ hasText: 'Длинный чат' }).click();
    await page.waitForFunction(
      (n) => document.querySelectorAll('[data-testid="chat-user"], [data-testid="chat-assistant"]').length === n,
      count,
    );
    const user = [];
    const reply = [];
    for (let r = 0; r < rounds; r++) {
      const shown = count + 2 * r;
      const t = await page.evaluate(
        async ({ n, paintedWith }) => {
          const painted = new Function(`return (${paintedWith})`)();
          const input = document.querySelector('[data-testid="chat-input"]');
          const setValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
          setValue.call(input, `сообщение ${n}`);
          input.dispatchEvent(new Event('input', { bubbles: true }));
          await new Promise((r) => setTimeout(r, 50));
          const userShown = painted(n + 1);
          const t0 = performance.now();
          input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
          const u = (await userShown) - t0;
          const replied = await painted(n + 2);
          return { user: u, reply: replied - window.__answered };
        },
        { n: shown, paintedWith: paintedWith.toString() },
      );
      user.push(t.user);
      reply.push(t.reply);
      await page.getByTestId('chat-send').filter({ hasText: 'Отправить' }).waitFor();
    }
    console.log(`user's message appended to ${count}: ${stats(user)}`);
    console.log(`reply appended to ${count} (from the run's answer read): ${stats(reply)}`);
  } finally {
    await browser.close();
    daemon.stop();
    box.remove();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
