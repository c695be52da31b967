// A relay in Node.js with the `ws` library, for relay_bench to measure the
// proxy against: a client of the back end that sends each text it receives
// to every connected front end, as the proxy relays the texts that it does
// not take itself. Neither side compresses.
//
// Usage: node node_relay.js <back-end port>
// Prints "listening on 127.0.0.1:PORT" once front ends can connect; exits
// when the back end ends its connection. Debian's `node-ws` installs the
// library under /usr/share/nodejs, which a Node.js from elsewhere does not
// search: relay_bench adds it to NODE_PATH.
'use strict';

let WebSocket;
try {
  WebSocket = require('ws');
} catch (error) {
  console.error(`node_relay: cannot load ws (${error.code || error.message})`);
  process.exit(2);
}

const backEndPort = Number(process.argv[2]);
if (!Number.isInteger(backEndPort) || backEndPort <= 0) {
  console.error('usage: node node_relay.js <back-end port>');
  process.exit(2);
}

const frontEnds = new WebSocket.Server({ host: '127.0.0.1', port: 0, perMessageDeflate: false });
frontEnds.on('listening', () => {
  console.log(`listening on 127.0.0.1:${frontEnds.address().port}`);
  const backEnd = new WebSocket(`ws://127.0.0.1:${backEndPort}/`, { perMessageDeflate: false });
  backEnd.on('message', (data, isBinary) => {
    if (isBinary) return;
    for (const frontEnd of frontEnds.clients) {
      if (frontEnd.readyState === WebSocket.OPEN) frontEnd.send(data, { binary: false });
    }
  });
  backEnd.on('error', (error) => console.error(`node_relay: back end: ${error.message}`));
  backEnd.on('close', () => process.exit(0));
});
