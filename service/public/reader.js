// The Reader: signs in, joins the user's host through the signaling server,
// picks a window, and plays it over WebRTC with input and text recognition.
import { modifierBits, windowsVirtualKey } from './keycodes.js';

const $ = (id) => document.getElementById(id);
const kTokensKey = 'quorinth.reader.tokens';
const kLoginKey = 'quorinth.reader.login';
const kChannelLabels = ['input', 'control', 'settings', 'ocr'];
const kOcrRepliesKept = 20;

const state = {
  config: null,
  discovery: null,
  tokens: null,
  ws: null,
  nextCorrelationId: 1,
  pending: new Map(), // correlationId → handler of the response
  reconnectDelay: 500,
  windows: [],
  selected: null,
  session: null, // { pc, channels, pendingCandidates, remoteDescriptionSet, stream, confirmed, deadline }
  hostHangUps: 0,
  ocrReplies: [], // the texts of the latest replies on the "ocr" channel, newest last
  // Frames are shown as soon as they are decoded (no jitter-buffer wait, and
  // the host's playout-delay wish offered); false, from the console before a
  // stream starts, to compare.
  lowDelay: true,
  // "relay" (from the console, before a stream starts) sends everything
  // through the TURN server the ICE-server API names.
  iceTransportPolicy: 'all',
};
window.reader = state; // for debugging from the console

/**
 * What is arriving over the current session: one entry per inbound RTP stream
 * ("video", "audio") and the selected candidate pair; null without a session.
 */
window.readerStats = async () => {
  const pc = state.session?.pc;
  if (!pc) return null;
  const report = await pc.getStats();
  const result = { video: null, audio: null, pair: null };
  const byId = new Map([...report.values()].map((s) => [s.id, s]));
  for (const s of report.values()) {
    if (s.type === 'inbound-rtp' && (s.kind === 'video' || s.kind === 'audio')) {
      result[s.kind] = {
        packetsReceived: s.packetsReceived ?? 0,
        packetsLost: s.packetsLost ?? 0,
        bytesReceived: s.bytesReceived ?? 0,
        framesDecoded: s.framesDecoded ?? 0,
        framesDropped: s.framesDropped ?? 0,
        keyFramesDecoded: s.keyFramesDecoded ?? 0,
        frameWidth: s.frameWidth ?? 0,
        frameHeight: s.frameHeight ?? 0,
        framesPerSecond: s.framesPerSecond ?? 0,
        freezeCount: s.freezeCount ?? 0,
        totalDecodeTime: s.totalDecodeTime ?? 0,
        jitterBufferDelay: s.jitterBufferDelay ?? 0,
        jitterBufferEmittedCount: s.jitterBufferEmittedCount ?? 0,
        totalSamplesReceived: s.totalSamplesReceived ?? 0,
        audioLevel: s.audioLevel ?? 0,
      };
    } else if (s.type === 'transport' && s.selectedCandidatePairId) {
      const pair = byId.get(s.selectedCandidatePairId);
      const local = pair && byId.get(pair.localCandidateId);
      const remote = pair && byId.get(pair.remoteCandidateId);
      if (local && remote) {
        result.pair = {
          local: local.address, localType: local.candidateType, remote: remote.address, rtt: pair.currentRoundTripTime ?? null,
        };
      }
    }
  }
  return result;
};

// ---------- display helpers ----------

function setIndicator(id, value, text = value) {
  const el = $(id);
  el.dataset.state = value;
  el.textContent = text;
}

function log(text) {
  const li = document.createElement('li');
  li.textContent = `${new Date().toLocaleTimeString()} ${text}`;
  $('log').append(li);
  while ($('log').children.length > 300) $('log').firstElementChild.remove();
}

/** Shows an error; `code` (data-code) tells tests and styles what kind it is. */
function showError(text, code = 'error') {
  $('error').textContent = text;
  $('error').dataset.code = code;
  $('error').hidden = false;
  log(`error: ${text}`);
}

function clearError() {
  $('error').hidden = true;
  $('error').textContent = '';
  delete $('error').dataset.code;
}

/** Mirrors each data channel's readyState on its indicator. */
function showChannels(session) {
  for (const label of kChannelLabels) {
    const channel = session?.channels[label];
    setIndicator(`channel-${label}`, channel ? channel.readyState : 'none', `${label}: ${channel ? channel.readyState : '—'}`);
  }
}

function describeWindow(w) {
  return `${w.title || '(untitled)'} — ${w.exePath || '?'} (pid ${w.pid})`;
}

// ---------- sign-in (authorization code + PKCE, public client) ----------

function base64url(bytes) {
  return btoa(String.fromCharCode(...new Uint8Array(bytes))).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

function randomText() {
  return base64url(crypto.getRandomValues(new Uint8Array(32)));
}

async function signIn() {
  const verifier = randomText();
  const challenge = base64url(await crypto.subtle.digest('SHA-256', new TextEncoder().encode(verifier)));
  const stateValue = randomText();
  sessionStorage.setItem(kLoginKey, JSON.stringify({ verifier, state: stateValue }));
  const url = new URL(state.discovery.authorization_endpoint);
  url.search = new URLSearchParams({
    client_id: state.config.clientId,
    redirect_uri: state.config.redirectUri,
    response_type: 'code',
    scope: 'openid profile email',
    state: stateValue,
    code_challenge: challenge,
    code_challenge_method: 'S256',
    audience: state.config.audience,
  }).toString();
  location.assign(url.href);
}

function signOut() {
  sessionStorage.removeItem(kTokensKey);
  state.tokens = null;
  endSession('signed out', 'signed-out');
  state.ws?.close(1000);
  showSignedOut();
}

/** Finishes a sign-in when the provider sent us back here; returns tokens or null. */
async function completeSignIn() {
  const params = new URLSearchParams(location.search);
  if (!params.has('code') && !params.has('error')) return null;
  history.replaceState(null, '', location.pathname);
  const login = JSON.parse(sessionStorage.getItem(kLoginKey) || 'null');
  sessionStorage.removeItem(kLoginKey);
  if (params.has('error')) throw new Error(`sign-in failed: ${params.get('error_description') || params.get('error')}`);
  if (!login || login.state !== params.get('state')) throw new Error('sign-in failed: the answer does not belong to this sign-in');
  const res = await fetch(state.discovery.token_endpoint, {
    method: 'POST',
    headers: { 'content-type': 'application/x-www-form-urlencoded' },
    body: new URLSearchParams({
      grant_type: 'authorization_code',
      code: params.get('code'),
      redirect_uri: state.config.redirectUri,
      client_id: state.config.clientId,
      code_verifier: login.verifier,
    }),
  });
  const body = await res.json();
  if (!res.ok) throw new Error(`sign-in failed: ${body.error_description || body.error || res.status}`);
  return { ...body, expires_at: Date.now() + body.expires_in * 1000 };
}

function accessToken() {
  return state.tokens?.access_token || '';
}

function showSignedOut() {
  setIndicator('auth-status', 'signed-out', 'Not signed in');
  $('sign-in').hidden = false;
  $('sign-out').hidden = true;
}

async function showSignedIn() {
  $('sign-in').hidden = true;
  $('sign-out').hidden = false;
  setIndicator('auth-status', 'signed-in', 'Signed in');
  try {
    const res = await fetch(state.discovery.userinfo_endpoint, { headers: { authorization: `Bearer ${accessToken()}` } });
    if (res.ok) {
      const info = await res.json();
      setIndicator('auth-status', 'signed-in', `Signed in as ${info.name || info.nickname || info.sub}`);
    }
  } catch {
    // The name is a nicety; the session works without it.
  }
}

// ---------- signaling ----------

function sendPacket(packet) {
  if (state.ws?.readyState !== WebSocket.OPEN) return false;
  state.ws.send(JSON.stringify(packet));
  return true;
}

function sendRelay(type, data) {
  if (!sendPacket({ packetType: 'relay', type, data })) showError(`cannot send ${type}: signaling is not connected`);
}

function request(type, accessTokenValue, onResponse) {
  const correlationId = String(state.nextCorrelationId++);
  state.pending.set(correlationId, onResponse);
  sendPacket({ packetType: 'request', correlationId, type, data: null, accessToken: accessTokenValue });
}

function connectSignaling() {
  if (state.ws) return;
  setIndicator('signaling-state', 'connecting');
  const ws = new WebSocket(state.config.signalingUrl);
  state.ws = ws;
  ws.onopen = () => registerViewer();
  ws.onmessage = (event) => {
    let packet;
    try {
      packet = JSON.parse(event.data);
    } catch {
      log(`ignored a message that is not JSON: ${String(event.data).slice(0, 80)}`);
      return;
    }
    onPacket(packet);
  };
  ws.onclose = (event) => {
    state.ws = null;
    state.pending.clear();
    setIndicator('signaling-state', 'closed', `closed (${event.code})`);
    setHostPresent(false);
    if (!state.tokens) return;
    // The service restarted or the network blinked: come back on our own.
    const delay = state.reconnectDelay;
    state.reconnectDelay = Math.min(delay * 2, 10000);
    setTimeout(() => { if (state.tokens) connectSignaling(); }, delay);
  };
}

function registerViewer() {
  request('register-viewer', accessToken(), (result) => {
    if (!result.ok) {
      showError(`the signaling server refused this Reader: ${result.error}`);
      if (/exp|aud|token/.test(result.error || '')) {
        // A stale token: sign in again rather than retrying forever.
        sessionStorage.removeItem(kTokensKey);
        state.tokens = null;
        showSignedOut();
        state.ws?.close(1000);
      }
      return;
    }
    state.reconnectDelay = 500;
    $('take-over').hidden = true;
    setIndicator('signaling-state', 'connected');
    setHostPresent(Boolean(result.data?.hostConnected));
  });
}

function setHostPresent(present) {
  if (present) setIndicator('host-state', 'present', 'connected');
  else if ($('host-state').dataset.state !== 'confirmed') setIndicator('host-state', 'absent', 'not connected');
  $('refresh-windows').disabled = !present;
  updateButtons();
  if (present) requestWindowList();
}

function onPacket(packet) {
  switch (packet.packetType) {
    case 'response': {
      const handler = state.pending.get(packet.correlationId);
      state.pending.delete(packet.correlationId);
      handler?.(packet.data || { ok: false, error: 'empty response' });
      return;
    }
    case 'server-message':
      onServerMessage(packet.type, packet.data?.message);
      return;
    case 'relay':
      onRelay(packet.type, packet.data);
      return;
    default:
      log(`ignored a packet of type ${packet.packetType}`);
  }
}

function onServerMessage(type, message) {
  log(`server: ${type}${message ? `: ${message}` : ''}`);
  switch (type) {
    case 'host-connected':
      setHostPresent(true);
      break;
    case 'host-disconnected':
      if (state.session?.confirmed) {
        // The host leaves signaling once the stream is up; that is normal.
        setIndicator('host-state', 'confirmed', 'streaming (signaling done)');
        $('refresh-windows').disabled = true;
      } else {
        setHostPresent(false);
        if (state.session) endSession('the host went away before the stream started', 'host-left');
      }
      break;
    case 'webrtc-connection-confirmed':
      if (state.session) state.session.confirmed = true;
      break;
    case 'viewer-replaced':
      showError('Another Reader tab took over this host.');
      $('take-over').hidden = false;
      endSession('replaced by another Reader', 'replaced');
      break;
    case 'error':
      showError(message || 'the signaling server reported an error');
      break;
    default:
      break;
  }
}

function onRelay(type, data) {
  switch (type) {
    case 'window-list':
      renderWindowList(Array.isArray(data) ? data : []);
      break;
    case 'stream-readiness':
      renderReadiness(data || {});
      break;
    case 'rtc-answer':
      onAnswer(data);
      break;
    case 'ice-candidate':
      onRemoteCandidate(data);
      break;
    default:
      log(`ignored relay ${type}`);
  }
}

// ---------- windows and readiness ----------

function requestWindowList() {
  log('asking for the window list');
  sendRelay('request-window-list', {});
}

function renderWindowList(windows) {
  state.windows = windows;
  const list = $('window-list');
  list.replaceChildren();
  list.dataset.count = String(windows.length);
  for (const w of windows) {
    const li = document.createElement('li');
    const button = document.createElement('button');
    button.className = 'window-item';
    button.dataset.testid = 'window-item';
    button.dataset.hwnd = String(w.hwnd);
    button.dataset.pid = String(w.pid);
    button.setAttribute('aria-selected', String(isSelected(w)));
    button.textContent = w.title || '(untitled)';
    if (w.elevated) {
      const badge = document.createElement('span');
      badge.className = 'badge';
      badge.textContent = 'elevated';
      button.append(badge);
    }
    const detail = document.createElement('small');
    detail.textContent = `${w.exePath || '?'} · pid ${w.pid}`;
    button.append(detail);
    button.addEventListener('click', () => selectWindow(w));
    li.append(button);
    list.append(li);
  }
  if (windows.length === 0) {
    const li = document.createElement('li');
    li.textContent = 'The host reported no windows.';
    list.append(li);
  }
  log(`window list: ${windows.length} windows`);
}

function isSelected(w) {
  return Boolean(state.selected) && state.selected.hwnd === w.hwnd && state.selected.pid === w.pid;
}

function selectWindow(w) {
  clearError();
  state.selected = { exePath: w.exePath, title: w.title, pid: w.pid, hwnd: w.hwnd };
  $('selected-window').textContent = describeWindow(w);
  for (const button of document.querySelectorAll('.window-item')) {
    button.setAttribute('aria-selected', String(Number(button.dataset.hwnd) === w.hwnd && Number(button.dataset.pid) === w.pid));
  }
  sendRelay('select-window', state.selected);
  requestReadiness();
}

function requestReadiness() {
  setIndicator('readiness', 'waiting', 'checking…');
  updateButtons();
  sendRelay('request-stream-readiness', {});
}

function renderReadiness(readiness) {
  if (readiness.ready) {
    setIndicator('readiness', 'ready', 'ready to stream');
  } else if (readiness.reason === 'window-not-found') {
    if (Array.isArray(readiness.data)) {
      setIndicator('readiness', 'window-not-found', 'The window was not found. The list shows the windows open now; pick it again.');
      renderWindowList(readiness.data);
    } else {
      setIndicator('readiness', 'window-not-found', 'No window is selected on the host. Pick one from the list.');
    }
  } else if (readiness.reason === 'elevation-mismatch') {
    setIndicator('readiness', 'elevation-mismatch', 'The window belongs to a program running as administrator and the host is not; restart the host as administrator or pick another window.');
  } else {
    setIndicator('readiness', readiness.reason || 'not-ready', `not ready: ${readiness.reason || 'no reason given'}`);
  }
  updateButtons();
}

function updateButtons() {
  const hostPresent = $('host-state').dataset.state === 'present';
  const ready = $('readiness').dataset.state === 'ready';
  const session = state.session;
  $('check-readiness').disabled = !hostPresent || !state.selected;
  $('start-stream').disabled = !hostPresent || !ready || Boolean(session);
  $('hang-up').disabled = !session;
  $('current-window-request').disabled = session?.channels.control.readyState !== 'open';
  $('request-ocr').disabled = session?.channels.ocr?.readyState !== 'open';
  $('read-text').disabled = Boolean(session);
}

// ---------- the WebRTC session ----------

async function fetchIceServers() {
  try {
    const res = await fetch(state.config.iceServersUrl, { method: 'POST', headers: { authorization: `Bearer ${accessToken()}` } });
    if (!res.ok) throw new Error(`status ${res.status}`);
    return await res.json();
  } catch (err) {
    log(`no ICE servers (${err.message}); using host candidates only`);
    return [];
  }
}

/**
 * Offers the playout-delay RTP header extension, which Chrome keeps out of its
 * offers unless asked: with it the host asks for a delay of 0, and the browser
 * then renders each frame the moment it is decoded.
 */
function offerPlayoutDelay(transceiver) {
  if (typeof transceiver.getHeaderExtensionsToNegotiate !== 'function') return;
  const uri = 'http://www.webrtc.org/experiments/rtp-hdrext/playout-delay';
  const extensions = transceiver.getHeaderExtensionsToNegotiate();
  if (!extensions.some((e) => e.uri === uri && e.direction === 'stopped')) return;
  try {
    transceiver.setHeaderExtensionsToNegotiate(
      extensions.map((e) => (e.uri === uri ? { uri: e.uri, direction: 'sendrecv' } : e)));
  } catch (err) {
    log(`the playout-delay extension cannot be offered: ${err.message}`);
  }
}

async function startStream() {
  if (state.session) return;
  clearError();
  const pc = new RTCPeerConnection({ iceServers: await fetchIceServers(), iceTransportPolicy: state.iceTransportPolicy });
  const stream = new MediaStream();
  const session = { pc, stream, pendingCandidates: [], remoteDescriptionSet: false, confirmed: false, channels: {}, deadline: null };
  state.session = session;
  setIndicator('session-end', 'none', '');

  const videoTransceiver = pc.addTransceiver('video', { direction: 'recvonly' });
  if (state.lowDelay) offerPlayoutDelay(videoTransceiver);
  pc.addTransceiver('audio', { direction: 'recvonly' });
  // Channels are made before the offer so that it carries a data section.
  // Without the "ocr" channel the host recognises no text at all, which
  // leaves its CPU to the stream.
  const labels = kChannelLabels.filter((label) => label !== 'ocr' || $('read-text').checked);
  for (const label of labels) {
    const channel = pc.createDataChannel(label);
    channel.binaryType = 'arraybuffer';
    channel.onopen = () => { log(`channel ${label} open`); showChannels(session); updateButtons(); };
    channel.onclose = () => { log(`channel ${label} closed`); showChannels(session); updateButtons(); };
    channel.onmessage = (event) => onChannelMessage(label, messageText(event.data));
    session.channels[label] = channel;
  }

  pc.ontrack = (event) => {
    // Show each frame as soon as it is decoded: a jitter buffer that waits
    // to smooth playback adds its wait to every frame of a live window.
    if (state.lowDelay && 'jitterBufferTarget' in event.receiver) event.receiver.jitterBufferTarget = 0;
    else if (state.lowDelay && 'playoutDelayHint' in event.receiver) event.receiver.playoutDelayHint = 0;
    stream.addTrack(event.track);
    const video = $('video');
    if (video.srcObject !== stream) video.srcObject = stream;
    video.play().catch(() => {
      // Autoplay with sound needs a user gesture in some browsers.
      video.muted = true;
      video.play().catch(() => {});
      log('playing muted: click the picture to hear the sound');
    });
  };
  pc.onicecandidate = (event) => {
    if (event.candidate && state.session === session) sendRelay('ice-candidate', event.candidate.toJSON());
  };
  pc.onconnectionstatechange = () => {
    setIndicator('rtc-state', pc.connectionState);
    log(`peer connection ${pc.connectionState}`);
    if (pc.connectionState === 'connected') {
      clearTimeout(session.deadline);
      session.deadline = null;
    } else if (pc.connectionState === 'failed') {
      endSession('the connection to the host failed', 'failed');
    } else if (pc.connectionState === 'closed') {
      endSession('the connection was closed', 'closed');
    }
  };

  setIndicator('rtc-state', 'new', 'offering');
  showChannels(session);
  updateButtons();
  const offer = await pc.createOffer();
  await pc.setLocalDescription(offer);
  if (state.session !== session) return;
  sendRelay('rtc-offer', { type: offer.type, sdp: offer.sdp });
  // A host that never answers (or whose answer never connects) would leave the
  // page offering forever: give up after a while and say so.
  const limitMs = state.config.answerTimeoutMs || 20000;
  session.deadline = setTimeout(() => {
    if (state.session !== session) return;
    const seconds = Math.round(limitMs / 100) / 10;
    if (session.remoteDescriptionSet) {
      showError(`The host answered, but the connection to it did not come up within ${seconds} s.`, 'connect-timeout');
      endSession('no connection to the host', 'connect-timeout');
    } else {
      showError(`The host did not answer the offer within ${seconds} s.`, 'answer-timeout');
      endSession('no answer from the host', 'answer-timeout');
    }
  }, limitMs);
}

async function onAnswer(description) {
  const session = state.session;
  if (!session) return;
  try {
    await session.pc.setRemoteDescription({ type: 'answer', sdp: description?.sdp || '' });
    session.remoteDescriptionSet = true;
    for (const candidate of session.pendingCandidates.splice(0)) await addRemoteCandidate(session, candidate);
  } catch (err) {
    showError(`the host's answer was not accepted: ${err.message}`, 'bad-answer');
    endSession('bad answer', 'bad-answer');
  }
}

function onRemoteCandidate(candidate) {
  const session = state.session;
  if (!session || !candidate || typeof candidate.candidate !== 'string') return;
  if (session.remoteDescriptionSet) addRemoteCandidate(session, candidate);
  else session.pendingCandidates.push(candidate);
}

async function addRemoteCandidate(session, candidate) {
  // The host cannot always write a candidate ("candidate:" alone), and it
  // sends an empty mid: everything is bundled, so the first section serves.
  if (candidate.candidate.trim() === 'candidate:' || candidate.candidate.trim() === '') return;
  const init = { candidate: candidate.candidate, sdpMLineIndex: candidate.sdpMLineIndex ?? 0 };
  if (candidate.sdpMid) init.sdpMid = candidate.sdpMid;
  try {
    await session.pc.addIceCandidate(init);
  } catch (err) {
    log(`a host candidate was not usable: ${err.message}`);
  }
}

/** Ends the current session; `code` goes to the session-end indicator's data-state. */
function endSession(reason, code = 'ended') {
  const session = state.session;
  if (!session) return;
  state.session = null;
  log(`session ended: ${reason}`);
  clearTimeout(session.deadline);
  session.pc.onconnectionstatechange = null;
  session.pc.close();
  showChannels(session);
  setIndicator('session-end', code, reason);
  const video = $('video');
  video.srcObject = null;
  video.muted = false;
  setIndicator('rtc-state', 'closed', `ended: ${reason}`);
  setIndicator('readiness', 'unknown', 'unknown');
  $('current-window').textContent = '—';
  if ($('host-state').dataset.state === 'confirmed') setIndicator('host-state', 'absent', 'not connected');
  updateButtons();
}

function hangUp() {
  const session = state.session;
  if (!session) return;
  const control = session.channels.control;
  if (control.readyState !== 'open') {
    endSession('hung up', 'viewer-hang-up');
    return;
  }
  control.send(JSON.stringify({ type: 'hang-up' }));
  session.hangingUp = true;
  // The host ends the session when it reads the hang-up. Closing our side at
  // once would abort the association and could drop the message on its way,
  // so wait for the host to close (the channel closes), for at most 2 s.
  const done = () => { if (state.session === session) endSession('hung up', 'viewer-hang-up'); };
  control.addEventListener('close', done, { once: true });
  setTimeout(done, 2000);
}

function messageText(data) {
  return typeof data === 'string' ? data : new TextDecoder().decode(data);
}

function onChannelMessage(label, text) {
  switch (label) {
    case 'control':
      onControlMessage(text);
      break;
    case 'ocr':
      onOcrMessage(text);
      break;
    case 'input':
      // The host only speaks here to refuse an event.
      showError(`input refused by the host: ${text}`, 'input-refused');
      break;
    default:
      log(`${label}: ${text}`);
  }
}

function onControlMessage(text) {
  let message;
  try {
    message = JSON.parse(text);
  } catch {
    log(`control: ${text}`);
    return;
  }
  if (message.type === 'hang-up' && state.session?.hangingUp) {
    // The host's answer to our own hang-up: the session ends as we asked.
    endSession('hung up', 'viewer-hang-up');
  } else if (message.type === 'hang-up') {
    state.hostHangUps += 1;
    showError('The host ended the session (the window closed).', 'host-hang-up');
    endSession('the host hung up', 'host-hang-up');
  } else if (message.type === 'current-window-response') {
    $('current-window').textContent = describeWindow(message.data || {});
  } else {
    log(`control: ${text}`);
  }
}

// ---------- input ----------

function sendInput(type, data) {
  const channel = state.session?.channels.input;
  if (channel?.readyState === 'open') channel.send(JSON.stringify({ type, data }));
}

/** Position within the picture itself (not the letterbox), 0..1 on each axis, or null outside. */
function normalisedPosition(event) {
  const video = $('video');
  const rect = video.getBoundingClientRect();
  const vw = video.videoWidth || rect.width;
  const vh = video.videoHeight || rect.height;
  const scale = Math.min(rect.width / vw, rect.height / vh);
  const width = vw * scale;
  const height = vh * scale;
  const x = (event.clientX - rect.left - (rect.width - width) / 2) / width;
  const y = (event.clientY - rect.top - (rect.height - height) / 2) / height;
  if (!(x >= 0 && x <= 1 && y >= 0 && y <= 1)) return null;
  return { normX: x, normY: y };
}

function installInput() {
  const stage = $('stage');
  let pendingMove = null;
  stage.addEventListener('mousemove', (event) => {
    const pos = normalisedPosition(event);
    if (!pos) return;
    // One move per frame is plenty and keeps the channel from backing up.
    if (!pendingMove) {
      requestAnimationFrame(() => {
        if (pendingMove) sendInput('mouse_move', pendingMove);
        pendingMove = null;
      });
    }
    pendingMove = pos;
  });
  for (const [name, down] of [['mousedown', true], ['mouseup', false]]) {
    stage.addEventListener(name, (event) => {
      if (down) stage.focus();
      const pos = normalisedPosition(event);
      if (!pos) return;
      event.preventDefault();
      // The host clicks where the pointer is: move it there first, not one
      // animation frame later, or the click lands wherever the pointer was.
      pendingMove = null;
      sendInput('mouse_move', pos);
      sendInput('mouse_btn', { btn: event.button, down, ...pos });
      const video = $('video');
      if (video.muted && video.srcObject) video.muted = false;
    });
  }
  stage.addEventListener('contextmenu', (event) => event.preventDefault());
  stage.addEventListener('wheel', (event) => {
    if (!state.session) return;
    event.preventDefault();
    sendInput('mouse_wheel', { dy: event.deltaY, dx: event.deltaX });
  }, { passive: false });
  for (const [name, down] of [['keydown', true], ['keyup', false]]) {
    stage.addEventListener(name, (event) => {
      const code = windowsVirtualKey(event.code);
      if (!code || !state.session) return;
      event.preventDefault();
      sendInput('key', { code, down, mods: modifierBits(event) });
    });
  }
}

// ---------- text recognition ----------

function onOcrMessage(text) {
  if (!text.startsWith('[')) {
    setIndicator('ocr-status', 'error', text);
    return;
  }
  let blocks;
  try {
    blocks = JSON.parse(text);
  } catch {
    setIndicator('ocr-status', 'error', 'the host sent text that is not JSON');
    return;
  }
  renderOcr(blocks);
  // Each reply replaces the list on screen; the page also keeps the last few
  // and announces each one, so a reader of the page misses none of them.
  const texts = blocks.map((block) => block.text);
  state.ocrReplies = [...state.ocrReplies.slice(-(kOcrRepliesKept - 1)), texts];
  window.dispatchEvent(new CustomEvent('reader-ocr', { detail: texts }));
}

function renderOcr(blocks) {
  setIndicator('ocr-status', 'ok', `${blocks.length} text block${blocks.length === 1 ? '' : 's'} at ${new Date().toLocaleTimeString()}`);
  const list = $('ocr-list');
  list.replaceChildren();
  const overlay = $('ocr-overlay');
  overlay.replaceChildren();
  const video = $('video');
  // The boxes are in the key frame's pixels, which are the video's pixels;
  // with the same box and "meet" scaling the overlay lines up with the picture.
  overlay.setAttribute('viewBox', `0 0 ${video.videoWidth || 1280} ${video.videoHeight || 720}`);
  const svg = 'http://www.w3.org/2000/svg';
  for (const block of blocks) {
    const li = document.createElement('li');
    li.dataset.testid = 'ocr-block';
    li.textContent = block.text;
    if (typeof block.confidence === 'number') li.title = `confidence ${block.confidence.toFixed(2)}`;
    list.append(li);
    const points = Array.isArray(block.bbox) ? block.bbox : [];
    if (points.length === 0) continue;
    const polygon = document.createElementNS(svg, 'polygon');
    polygon.setAttribute('points', points.map((p) => `${p.x},${p.y}`).join(' '));
    const label = document.createElementNS(svg, 'text');
    label.setAttribute('x', String(Math.min(...points.map((p) => p.x))));
    label.setAttribute('y', String(Math.min(...points.map((p) => p.y)) - 3));
    label.textContent = block.text;
    overlay.append(polygon, label);
  }
}

// ---------- start ----------

async function main() {
  $('sign-in').addEventListener('click', () => signIn().catch((err) => showError(err.message)));
  $('sign-out').addEventListener('click', signOut);
  $('take-over').addEventListener('click', () => registerViewer());
  $('refresh-windows').addEventListener('click', requestWindowList);
  $('check-readiness').addEventListener('click', requestReadiness);
  $('start-stream').addEventListener('click', () => startStream().catch((err) => {
    showError(`could not start the stream: ${err.message}`, 'start-failed');
    endSession('start failed', 'start-failed');
  }));
  $('hang-up').addEventListener('click', hangUp);
  $('current-window-request').addEventListener('click', () => {
    state.session?.channels.control.send(JSON.stringify({ type: 'current-window-request' }));
  });
  $('request-ocr').addEventListener('click', () => {
    state.session?.channels.ocr?.send('request-ocr');
    setIndicator('ocr-status', 'waiting', 'Waiting for the next key frame…');
  });
  $('ocr-overlay-toggle').addEventListener('change', (event) => {
    $('ocr-overlay').classList.toggle('hidden', !event.target.checked);
  });
  installInput();

  state.config = await (await fetch('/reader/config.json')).json();
  state.discovery = await (await fetch(`${state.config.issuer.replace(/\/$/, '')}/.well-known/openid-configuration`)).json();
  try {
    const fresh = await completeSignIn();
    if (fresh) sessionStorage.setItem(kTokensKey, JSON.stringify(fresh));
  } catch (err) {
    showError(err.message);
  }
  const stored = JSON.parse(sessionStorage.getItem(kTokensKey) || 'null');
  if (stored && stored.expires_at > Date.now() + 10000) {
    state.tokens = stored;
    await showSignedIn();
    connectSignaling();
  } else {
    sessionStorage.removeItem(kTokensKey);
    showSignedOut();
  }
}

main().catch((err) => showError(`the Reader could not start: ${err.message}`));
