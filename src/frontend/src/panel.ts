// What the control panel knows and does, apart from how it looks: the host's
// state and configuration as last read, the connect guard, the button actions
// and the handlers of the host's events. The view calls the actions and is
// redrawn through `changed` whenever something it shows may have moved.
import { errorText, host, onHostEvent } from './bridge';
import type { AppState, AuthCompleteArg, Config, OrchestratorErrorArg, StateChangedArg } from './host-types';
import { Toasts } from './toasts';

const kStateReadIntervalMs = 2000;
// Two connects closer together than this are one user intent (a double click,
// or a drop reported right after a sign-in started a connect).
const kConnectGuardMs = 1000;

export type DotColor = 'gray' | 'yellow' | 'green';

export interface StatusView {
  bridge: DotColor;
  reader: DotColor;
  button: 'connect' | 'disconnect' | 'none';
}

export function statusView(status: string | undefined): StatusView {
  switch (status) {
    case 'Peerless':
      return { bridge: 'green', reader: 'gray', button: 'none' };
    case 'AwaitingOffer':
      return { bridge: 'green', reader: 'yellow', button: 'disconnect' };
    case 'TrickleICE':
      return { bridge: 'green', reader: 'yellow', button: 'none' };
    case 'Connected':
      // The host drops the signaling connection once the viewer is connected,
      // so the bridge is gray here on purpose.
      return { bridge: 'gray', reader: 'green', button: 'disconnect' };
    case undefined:
    case '':
    case 'Disconnected':
      return { bridge: 'gray', reader: 'gray', button: 'connect' };
    default:
      // A status this page does not know: show nothing as connected and offer
      // no button rather than guess.
      return { bridge: 'gray', reader: 'gray', button: 'none' };
  }
}

export class Panel {
  appState: AppState | null = null;
  config: Config | null = null;
  readonly toasts: Toasts;

  private lastConnectAttempt = 0;
  // Reads can overlap (the periodic one during a connect); an older answer
  // arriving late must not replace a newer one.
  private stateReadsStarted = 0;
  private stateReadApplied = 0;
  private configReadsStarted = 0;
  private configReadApplied = 0;
  private readonly failedPictures = new Set<string>();

  constructor(private readonly changed: () => void) {
    this.toasts = new Toasts(changed);
  }

  start(): void {
    onHostEvent('state_changed', (x) => void this.onStateChanged(x));
    onHostEvent('auth_complete', (p) => this.onAuthComplete(p));
    onHostEvent('connection_orchestrator_error', (p) => this.onOrchestratorError(p));
    void this.readState();
    void this.readConfig();
    setInterval(() => void this.readState(), kStateReadIntervalMs);
  }

  async readState(): Promise<void> {
    const seq = ++this.stateReadsStarted;
    let state: AppState;
    try {
      state = await host.GetAppState();
    } catch {
      return; // the next periodic read tries again
    }
    if (seq < this.stateReadApplied) return;
    this.stateReadApplied = seq;
    this.appState = state && typeof state === 'object' ? state : {};
    this.changed();
  }

  async readConfig(): Promise<void> {
    const seq = ++this.configReadsStarted;
    let config: Config;
    try {
      config = await host.GetConfig();
    } catch {
      return;
    }
    if (seq < this.configReadApplied || !config || typeof config !== 'object') return;
    this.configReadApplied = seq;
    this.config = config;
    this.changed();
  }

  async connect(): Promise<void> {
    const now = Date.now();
    if (now - this.lastConnectAttempt <= kConnectGuardMs) return;
    this.lastConnectAttempt = now;
    try {
      await host.ConnectToWebRTCSignalingServer();
    } catch (err) {
      this.toasts.show('error', `Failed to connect: ${errorText(err)}`);
      await this.readState();
      return;
    }
    try {
      await host.RegisterAsWebRTCHost();
    } catch {
      // A refused registration also arrives as a connection_orchestrator_error
      // event, whose handler tells the user.
    }
    await this.readState();
  }

  async login(): Promise<void> {
    try {
      await host.Login();
    } catch {
      return;
    }
    this.toasts.show('info', 'Login page opened in browser');
  }

  async logout(): Promise<void> {
    try {
      await host.Logout();
    } catch {
      return;
    }
    await this.readState();
  }

  async disconnect(): Promise<void> {
    try {
      await host.Disconnect();
    } catch {
      // The periodic read shows whatever state the host ended up in.
    }
  }

  async openReader(): Promise<void> {
    try {
      await host.OpenReaderInBrowser();
    } catch {
      return;
    }
    this.toasts.show('info', 'Reader opened in browser');
  }

  // The radio value: the configured encoder as decimal text.
  get encoder(): string {
    const value = this.config?.videoCaptureOptions?.encoder;
    return value === undefined || value === null ? '0' : String(value);
  }

  async chooseEncoder(value: string): Promise<void> {
    // The radio shows the configuration, not the click: redraw so a choice
    // that does not get saved does not look chosen.
    this.changed();
    const config = this.config;
    if (!config) return; // nothing read yet to base the change on
    const encoder = Number.parseInt(value, 10);
    if (!Number.isInteger(encoder)) return;
    const next: Config = {
      ...config,
      videoCaptureOptions: { ...config.videoCaptureOptions, encoder },
    };
    try {
      await host.SetConfig(next);
    } catch {
      return;
    }
    await this.readConfig();
    if (this.appState?.ConnectionStatus === 'Connected') {
      this.toasts.show('success', 'Changes will take effect on the next connection.');
    }
  }

  pictureFailed(picture: string): boolean {
    return this.failedPictures.has(picture);
  }

  markPictureFailed(picture: string): void {
    if (this.failedPictures.has(picture)) return;
    this.failedPictures.add(picture);
    this.changed();
  }

  private async onStateChanged(x: StateChangedArg): Promise<void> {
    if (x === 0) await this.connect();
    await this.readState();
  }

  private onAuthComplete(p: AuthCompleteArg): void {
    const status = p && typeof p === 'object' ? p.status : undefined;
    if (status === 'success') {
      this.toasts.show('success', 'Logged in!');
      void this.connect();
    } else if (status === 'error') {
      this.toasts.show('error', `Failed to login: ${(p as { error?: unknown }).error ?? ''}`);
    }
    void this.readState();
  }

  private onOrchestratorError(p: OrchestratorErrorArg): void {
    const code = p && typeof p === 'object' ? String(p.code ?? '') : '';
    const error = p && typeof p === 'object' ? String(p.error ?? '') : '';
    if (code === 'register_host_error' && error === 'unexpected "aud" claim value') {
      this.toasts.show('error', 'Could not authenticate with the bridge', 'Please login again.');
    } else if (code === 'register_host_error' && error === 'accessToken is required') {
      this.toasts.show('error', 'You must be logged in to connect.');
    } else {
      this.toasts.show('error', `Error: ${code}`, error);
    }
    void this.readState();
  }
}
