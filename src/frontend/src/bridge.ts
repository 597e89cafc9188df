// The page's only way to the host: the object the shell injects as
// window.quorinth. Everything else in the page goes through `host` and
// `onHostEvent` so the method and event names live in one place.
import type {
  AppState,
  AuthCompleteArg,
  Config,
  OrchestratorErrorArg,
  StateChangedArg,
} from './host-types';

export interface HostBridge {
  call(method: string, args: unknown[]): Promise<unknown>;
  on(event: string, handler: (arg: unknown) => void): void;
}

declare global {
  interface Window {
    quorinth?: HostBridge;
  }
}

function bridge(): HostBridge | undefined {
  return window.quorinth;
}

function call<T>(method: string, ...args: unknown[]): Promise<T> {
  const b = bridge();
  if (!b) return Promise.reject(new Error('the host is not reachable from this page'));
  try {
    return b.call(method, args) as Promise<T>;
  } catch (err) {
    // A bridge that throws instead of rejecting still fails only this call.
    return Promise.reject(err);
  }
}

export const host = {
  GetAppState: () => call<AppState>('GetAppState'),
  GetConfig: () => call<Config>('GetConfig'),
  SetConfig: (config: Config) => call<unknown>('SetConfig', config),
  ConnectToWebRTCSignalingServer: () => call<unknown>('ConnectToWebRTCSignalingServer'),
  RegisterAsWebRTCHost: () => call<unknown>('RegisterAsWebRTCHost'),
  Disconnect: () => call<unknown>('Disconnect'),
  OpenReaderInBrowser: () => call<unknown>('OpenReaderInBrowser'),
  Login: () => call<unknown>('Login'),
  Logout: () => call<unknown>('Logout'),
};

export interface HostEvents {
  state_changed: StateChangedArg;
  auth_complete: AuthCompleteArg;
  connection_orchestrator_error: OrchestratorErrorArg;
}

// The payload is the host's JSON; the handlers check what they use, so the
// type here is what the host promises rather than what was verified.
export function onHostEvent<E extends keyof HostEvents>(event: E, handler: (arg: HostEvents[E]) => void): void {
  bridge()?.on(event, handler as (arg: unknown) => void);
}

// The host's error text, which the page shows as it is.
export function errorText(err: unknown): string {
  if (err instanceof Error) return err.message;
  if (typeof err === 'string') return err;
  return String(err);
}
