// Signaling server: answers the host's and the viewer's requests and relays
// packets between one user's host and that user's active viewer.
//
// Pairing: one room per user (the access token's "sub"). A room has at most
// one host and any number of viewer connections, of which the latest to
// register is the active one: reopening the Reader in a new tab takes over.
import { WebSocketServer, WebSocket } from 'ws';
import { AccessTokenError } from './tokens.js';

// Relay types each side may send; anything else would only be refused by the
// other end, so it is refused here with a reason instead.
const kViewerToHost = new Set(['request-window-list', 'select-window', 'request-stream-readiness', 'rtc-offer', 'ice-candidate']);
const kHostToViewer = new Set(['window-list', 'stream-readiness', 'rtc-answer', 'ice-candidate']);

/** Reads a key exactly, else without regard to letter case (the wire rule). */
function member(object, key) {
  if (Object.hasOwn(object, key)) return object[key];
  const lower = key.toLowerCase();
  for (const k of Object.keys(object)) if (k.toLowerCase() === lower) return object[k];
  return undefined;
}

let nextConnectionId = 1;

class Connection {
  constructor(ws, remote) {
    this.id = nextConnectionId++;
    this.ws = ws;
    this.remote = remote;
    this.role = null; // 'host' | 'viewer'
    this.sub = null;
    this.alive = true;
  }

  get label() {
    return `#${this.id}${this.role ? ` ${this.role}` : ''}${this.sub ? ` of ${this.sub}` : ''}`;
  }

  sendPacket(packet) {
    this.sendRaw(JSON.stringify(packet));
  }

  sendRaw(text) {
    if (this.ws.readyState !== WebSocket.OPEN) return;
    this.ws.send(text, (err) => {
      // A peer that went away mid-send is handled by its close event.
      if (err) this.ws.terminate();
    });
  }

  respond(correlationId, ok, error, data) {
    const result = { ok };
    if (data !== undefined) result.data = data;
    if (!ok) result.error = error;
    this.sendPacket({ packetType: 'response', correlationId, data: result });
  }

  notify(type, message) {
    this.sendPacket({ packetType: 'server-message', type, data: message === undefined ? {} : { message } });
  }
}

export class SignalingServer {
  /**
   * verifyAccessToken(token) resolves to the token's claims or rejects with an
   * AccessTokenError whose message goes back to the client.
   */
  constructor({ verifyAccessToken, maxPacketBytes, pingIntervalMs, log }) {
    this.verifyAccessToken = verifyAccessToken;
    this.maxPacketBytes = maxPacketBytes;
    this.log = log;
    this.rooms = new Map();
    this.connections = new Set();
    this.wss = new WebSocketServer({ noServer: true, maxPayload: maxPacketBytes * 4, perMessageDeflate: false });
    this.wss.on('connection', (ws, req) => this.#accept(ws, req));
    if (pingIntervalMs > 0) {
      // Dead peers (a host that lost its network) are found by missing pongs.
      this.pingTimer = setInterval(() => this.#pingAll(), pingIntervalMs);
      this.pingTimer.unref();
    }
  }

  handleUpgrade(req, socket, head) {
    this.wss.handleUpgrade(req, socket, head, (ws) => this.wss.emit('connection', ws, req));
  }

  /** Closes every connection; the server takes no new ones afterwards. */
  close() {
    clearInterval(this.pingTimer);
    for (const conn of this.connections) conn.ws.terminate();
    this.wss.close();
  }

  #pingAll() {
    for (const conn of this.connections) {
      if (!conn.alive) {
        conn.ws.terminate();
        continue;
      }
      conn.alive = false;
      conn.ws.ping();
    }
  }

  #room(sub) {
    let room = this.rooms.get(sub);
    if (!room) {
      room = { host: null, viewers: new Set(), activeViewer: null };
      this.rooms.set(sub, room);
    }
    return room;
  }

  #dropRoomIfEmpty(sub) {
    const room = this.rooms.get(sub);
    if (room && !room.host && room.viewers.size === 0) this.rooms.delete(sub);
  }

  #accept(ws, req) {
    const conn = new Connection(ws, req.socket.remoteAddress);
    this.connections.add(conn);
    this.log(`signaling: connection ${conn.label} from ${conn.remote}`);
    // Work on one connection is chained so that a token check in flight does
    // not let later packets overtake it: relays stay in order.
    let chain = Promise.resolve();
    ws.on('message', (data, isBinary) => {
      chain = chain.then(() => this.#onMessage(conn, data, isBinary)).catch((err) => {
        this.log(`signaling: error while handling a packet of ${conn.label}: ${err.stack || err}`);
      });
    });
    ws.on('pong', () => { conn.alive = true; });
    ws.on('error', (err) => this.log(`signaling: ${conn.label}: ${err.message}`));
    ws.on('close', (code) => {
      chain = chain.then(() => this.#onClose(conn, code));
    });
  }

  async #onMessage(conn, data, isBinary) {
    if (isBinary) {
      conn.notify('error', 'binary messages are not supported; send each packet as a text message');
      return;
    }
    if (data.length > this.maxPacketBytes) {
      conn.notify('error', `packet too large: ${data.length} bytes, the limit is ${this.maxPacketBytes}`);
      return;
    }
    const text = data.toString('utf8');
    let packet;
    try {
      packet = JSON.parse(text);
    } catch {
      conn.notify('error', 'malformed packet: not JSON');
      return;
    }
    if (packet === null || typeof packet !== 'object' || Array.isArray(packet)) {
      conn.notify('error', 'malformed packet: not a JSON object');
      return;
    }
    const packetType = member(packet, 'packetType');
    switch (packetType) {
      case 'request':
        return this.#onRequest(conn, packet);
      case 'relay':
        return this.#onRelay(conn, packet, text);
      default:
        conn.notify('error', `unsupported packetType: ${typeof packetType === 'string' ? packetType : JSON.stringify(packetType ?? null)}`);
        return undefined;
    }
  }

  async #onRequest(conn, packet) {
    let correlationId = member(packet, 'correlationId');
    if (typeof correlationId !== 'string' && typeof correlationId !== 'number') correlationId = null;
    if (correlationId === null) {
      conn.respond(null, false, 'correlationId is required');
      return;
    }
    const type = member(packet, 'type');
    switch (type) {
      case 'register-host':
        return this.#register(conn, correlationId, member(packet, 'accessToken'), 'host');
      case 'register-viewer':
        return this.#register(conn, correlationId, member(packet, 'accessToken'), 'viewer');
      case 'confirm-webrtc-connection':
        return this.#confirm(conn, correlationId);
      default:
        conn.respond(correlationId, false, `unknown request type: ${typeof type === 'string' ? type : ''}`);
        return undefined;
    }
  }

  async #register(conn, correlationId, accessToken, role) {
    if (conn.role && conn.role !== role) {
      conn.respond(correlationId, false, `this connection is already registered as ${conn.role}`);
      return;
    }
    let claims;
    try {
      claims = await this.verifyAccessToken(accessToken);
    } catch (err) {
      if (!(err instanceof AccessTokenError)) throw err;
      this.log(`signaling: ${conn.label} refused as ${role}: ${err.message}`);
      conn.respond(correlationId, false, err.message);
      return;
    }
    // The socket may have gone while the token was checked.
    if (conn.ws.readyState !== WebSocket.OPEN) return;
    if (conn.role && conn.sub !== claims.sub) this.#leave(conn);
    conn.role = role;
    conn.sub = claims.sub;
    const room = this.#room(claims.sub);
    if (role === 'host') this.#addHost(conn, room, correlationId);
    else this.#addViewer(conn, room, correlationId);
  }

  #addHost(conn, room, correlationId) {
    const previous = room.host;
    if (previous && previous !== conn) {
      // One host per user: the newest registration wins, as a restarted host
      // may come back before the old connection's close is seen.
      previous.role = null;
      previous.notify('error', 'another host of this user has registered; this connection no longer serves viewers');
      previous.notify('host-disconnected');
      previous.ws.close(4001, 'replaced by another host');
    }
    room.host = conn;
    this.log(`signaling: ${conn.label} registered`);
    conn.respond(correlationId, true);
    if (previous === conn) return;
    if (room.activeViewer) conn.notify('viewer-connected');
    for (const viewer of room.viewers) viewer.notify('host-connected');
  }

  #addViewer(conn, room, correlationId) {
    const previous = room.activeViewer;
    room.viewers.add(conn);
    room.activeViewer = conn;
    this.log(`signaling: ${conn.label} registered`);
    conn.respond(correlationId, true, undefined, { hostConnected: Boolean(room.host) });
    if (previous === conn) return;
    if (previous) {
      previous.notify('viewer-replaced', 'another Reader of this user took over the host');
      room.host?.notify('viewer-disconnected');
    }
    if (room.host) {
      room.host.notify('viewer-connected');
      conn.notify('host-connected');
    }
  }

  #confirm(conn, correlationId) {
    if (conn.role !== 'host') {
      conn.respond(correlationId, false, 'only a registered host can confirm a WebRTC connection');
      return;
    }
    conn.respond(correlationId, true);
    conn.notify('webrtc-connection-confirmed');
    // The host closes its socket next; telling the viewer lets it see that
    // close as the normal end of signaling rather than a lost host.
    this.rooms.get(conn.sub)?.activeViewer?.notify('webrtc-connection-confirmed');
  }

  #onRelay(conn, packet, text) {
    const type = member(packet, 'type');
    const typeText = typeof type === 'string' ? type : '';
    if (!conn.role) {
      conn.notify('error', `register before relaying packets (dropped relay ${typeText})`);
      return;
    }
    const room = this.rooms.get(conn.sub);
    if (conn.role === 'host') {
      if (!kHostToViewer.has(type)) {
        conn.notify('error', `unexpected relay type from a host: ${typeText}`);
        return;
      }
      if (!room.activeViewer) {
        conn.notify('error', `no viewer is connected (dropped relay ${typeText})`);
        return;
      }
      room.activeViewer.sendRaw(text);
      return;
    }
    if (!kViewerToHost.has(type)) {
      conn.notify('error', `unexpected relay type from a viewer: ${typeText}`);
      return;
    }
    if (room.activeViewer !== conn) {
      conn.notify('error', `another Reader of this user is active (dropped relay ${typeText})`);
      return;
    }
    if (!room.host) {
      conn.notify('error', `the host is not connected (dropped relay ${typeText})`);
      return;
    }
    // Relayed unchanged: the receiver gets the sender's exact text.
    room.host.sendRaw(text);
  }

  #leave(conn) {
    const room = this.rooms.get(conn.sub);
    if (!room) return;
    if (conn.role === 'host' && room.host === conn) {
      room.host = null;
      for (const viewer of room.viewers) viewer.notify('host-disconnected');
    }
    if (conn.role === 'viewer' && room.viewers.delete(conn) && room.activeViewer === conn) {
      room.activeViewer = null;
      room.host?.notify('viewer-disconnected');
    }
    this.#dropRoomIfEmpty(conn.sub);
  }

  #onClose(conn, code) {
    this.connections.delete(conn);
    this.log(`signaling: ${conn.label} closed (${code})`);
    if (conn.role) this.#leave(conn);
  }
}
