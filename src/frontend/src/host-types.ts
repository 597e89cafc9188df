// The host's records as they arrive over the bridge, by their JSON keys.

export type ConnectionStatus = 'Disconnected' | 'Peerless' | 'AwaitingOffer' | 'TrickleICE' | 'Connected';

export interface Profile {
  aud: string;
  exp: number;
  family_name: string;
  given_name: string;
  iat: number;
  iss: string;
  name: string;
  nickname: string;
  picture: string;
  sid: string;
  sub: string;
  updated_at: string;
}

export interface AppState {
  // Empty while the host has no connection at all; kept as plain text because
  // the page compares it against the names above and must survive other values.
  ConnectionStatus?: string;
  AuthLoading?: boolean;
  AccessToken?: string;
  Profile?: Partial<Profile>;
}

export interface WindowInfo {
  exePath: string;
  title: string;
  pid: number;
  hwnd: number;
}

export interface VideoCaptureOptions {
  encoder: number;
  frameRate: number;
  displayBorder: number;
  captureCursor: number;
  maxDimension: number;
  bitRate: string;
  bufSize: string;
}

export interface Config {
  lastUsedWindow: WindowInfo | null;
  videoCaptureOptions: VideoCaptureOptions;
}

// Event payloads.
export type StateChangedArg = number | null;

export type AuthCompleteArg = { status: 'success' } | { status: 'error'; error: string };

export interface OrchestratorErrorArg {
  code: string;
  error: string;
}
