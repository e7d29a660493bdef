// The stand-in gateway's WebSocket side, on the same port as its HTTP side. For now it only accepts and
// records connections (pings are answered by the `ws` package itself); the operator protocol the adapter
// speaks (challenge, signed `connect`, sync answers, pushed events) goes into handleConnection.
import { WebSocketServer } from 'ws';

export function attachWebSocket(server, ctx) {
  const wss = new WebSocketServer({ noServer: true });
  server.on('upgrade', (req, socket, head) => {
    wss.handleUpgrade(req, socket, head, (ws) => handleConnection(ws, req, ctx));
  });
  return wss;
}

function handleConnection(ws, req, ctx) {
  ctx.record('ws_connection', { url: req.url, headers: req.headers });
  ws.on('message', (data) => ctx.record('ws_message', { text: data.toString() }));
  ws.on('close', (code) => ctx.record('ws_close', { code }));
}
