// The board in a browser: one terminal, one WebSocket to the board, and a
// status line. Terminal bytes travel as binary frames both ways; the window's
// size goes as {"cols":C,"rows":R} whenever it changes.
'use strict';

(() => {
  const status = document.getElementById('status');
  const showStatus = (state, text) => {
    status.dataset.state = state;
    status.textContent = text;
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
  const socket = new WebSocket(url, 'board');
  socket.binaryType = 'arraybuffer';
  const encoder = new TextEncoder();
  let opened = false;
  showStatus('connecting', `Connecting to ${location.host}…`);

  const sendSize = () => {
    if (socket.readyState === WebSocket.OPEN) {
      socket.send(JSON.stringify({ cols: term.cols, rows: term.rows }));
    }
  };
  socket.addEventListener('open', () => {
    opened = true;
    showStatus('connected', `Connected to ${location.host}`);
    sendSize();
    term.focus();
  });
  socket.addEventListener('message', (event) => {
    if (event.data instanceof ArrayBuffer) term.write(new Uint8Array(event.data));
  });
  socket.addEventListener('close', (event) => {
    const why = event.reason || (opened ? 'the connection was lost' : 'the board could not be reached');
    showStatus('closed', `Closed: ${why}`);
    term.options.disableStdin = true;
    term.options.cursorBlink = false;
  });

  term.onData((data) => {
    if (socket.readyState === WebSocket.OPEN) socket.send(encoder.encode(data));
  });
  term.onResize(sendSize);
  window.addEventListener('resize', () => fit.fit());

  // For a look from the browser's console (the suite reads the screen so).
  window.board = { term, socket };
})();
