// The board in a browser: one terminal, one WebSocket to the board, a status
// line, and a bar of the keys a phone's keyboard lacks. Terminal bytes travel
// as binary frames both ways; the window's size goes as {"cols":C,"rows":R}
// whenever it changes. A connection lost is called again by itself, after
// 1 s, then twice as long each time up to 30 s, or at once with a button.
'use strict';

(() => {
  // Every text the page shows, in one place.
  const texts = {
    connecting: (host) => `Connecting to ${host}…`,
    connected: (host) => `Connected to ${host}`,
    waiting: (why, seconds) => `Lost: ${why} Calling again in ${seconds} s.`,
    closed: (why) => `Closed: ${why}`,
    lost: 'the connection was lost.',
    unreachable: 'the board could not be reached.',
    tryNow: 'Try now',
    callAgain: 'Call again',
    calledAgain: '\r\n\x1b[2m(called again)\x1b[0m\r\n',
  };
  const firstDelay = 1000;
  const longestDelay = 30000;
  // Closes after which calling again by itself would only repeat them: the
  // board ended the session (a goodbye, a timeout), or the page broke a rule.
  const finalCloses = new Set([1000, 1003, 1007, 1008, 1009]);

  const status = document.getElementById('status');
  const again = document.getElementById('again');
  const showStatus = (state, text, button) => {
    status.dataset.state = state;
    status.textContent = text;
    again.hidden = !button;
    if (button) again.textContent = button;
  };

  const term = new Terminal({
    cursorBlink: true,
    scrollback: 2000,
    fontFamily: '"DejaVu Sans Mono", "Liberation Mono", monospace',
    fontSize: 16,
  });
  const fit = new FitAddon.FitAddon();
  term.loadAddon(fit);
  term.open(document.getElementById('terminal'));
  fit.fit();

  // The session lives beside the page, so a proxy that serves the page under
  // a path of its own serves the session there too.
  const url = new URL('session', location.href);
  url.protocol = location.protocol === 'https:' ? 'wss:' : 'ws:';
  const encoder = new TextEncoder();
  let socket = null;
  let delay = firstDelay;
  let timer = null;
  let calls = 0;

  // The board takes messages of up to 4096 bytes (a larger one ends the
  // session), and reads what arrives as one stream of bytes: a paste goes
  // in pieces of that size, cut wherever they fall.
  const maxMessage = 4096;
  const send = (data) => {
    if (!socket || socket.readyState !== WebSocket.OPEN) return;
    const bytes = encoder.encode(data);
    for (let at = 0; at < bytes.length; at += maxMessage) {
      socket.send(bytes.subarray(at, at + maxMessage));
    }
  };
  const sendSize = () => {
    if (socket && socket.readyState === WebSocket.OPEN) {
      socket.send(JSON.stringify({ cols: term.cols, rows: term.rows }));
    }
  };

  const stopWaiting = () => {
    if (timer !== null) clearInterval(timer);
    timer = null;
  };

  // Calls again after the delay, counting down on the status line; the delay
  // doubles for the next time.
  const waitToCall = (why) => {
    let left = Math.round(delay / 1000);
    delay = Math.min(delay * 2, longestDelay);
    showStatus('waiting', texts.waiting(why, left), texts.tryNow);
    timer = setInterval(() => {
      left -= 1;
      if (left > 0) {
        showStatus('waiting', texts.waiting(why, left), texts.tryNow);
      } else {
        connect();
      }
    }, 1000);
  };

  const connect = () => {
    stopWaiting();
    if (calls++ > 0) term.write(texts.calledAgain);
    const ws = new WebSocket(url, 'board');
    ws.binaryType = 'arraybuffer';
    socket = ws;
    let opened = false;
    showStatus('connecting', texts.connecting(location.host));
    ws.addEventListener('open', () => {
      opened = true;
      delay = firstDelay;
      showStatus('connected', texts.connected(location.host));
      term.options.disableStdin = false;
      term.options.cursorBlink = true;
      sendSize();
      term.focus();
    });
    ws.addEventListener('message', (event) => {
      if (event.data instanceof ArrayBuffer) term.write(new Uint8Array(event.data));
    });
    ws.addEventListener('close', (event) => {
      if (socket !== ws) return;
      term.options.disableStdin = true;
      term.options.cursorBlink = false;
      const why = event.reason || (opened ? texts.lost : texts.unreachable);
      if (finalCloses.has(event.code)) {
        showStatus('closed', texts.closed(why), texts.callAgain);
      } else {
        waitToCall(why);
      }
    });
  };

  again.addEventListener('click', () => {
    delay = firstDelay;
    connect();
  });

  // The keys a phone's keyboard does not have. A press keeps the focus in
  // the terminal, so that the keyboard stays up.
  const arrow = (final) => () => (term.modes.applicationCursorKeysMode ? '\x1bO' : '\x1b[') + final;
  const keys = [
    ['Ctrl-D', () => '\x04'],
    ['Ctrl-C', () => '\x03'],
    ['Esc', () => '\x1b'],
    ['Tab', () => '\t'],
    ['←', arrow('D')],
    ['↑', arrow('A')],
    ['↓', arrow('B')],
    ['→', arrow('C')],
  ];
  const bar = document.getElementById('keys');
  for (const [label, bytes] of keys) {
    const button = document.createElement('button');
    button.type = 'button';
    button.textContent = label;
    button.addEventListener('pointerdown', (event) => event.preventDefault());
    button.addEventListener('click', () => {
      send(bytes());
      term.focus();
    });
    bar.appendChild(button);
  }

  term.onData(send);
  term.onResize(sendSize);
  window.addEventListener('resize', () => fit.fit());
  connect();

  // For a look from the browser's console (the suite reads the screen so).
  window.board = {
    term,
    get socket() {
      return socket;
    },
  };
})();
