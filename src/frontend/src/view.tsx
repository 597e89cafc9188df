// How the panel looks. Pure functions of the Panel: the page redraws the whole
// tree whenever the Panel changes, which for a page this small costs nothing
// and leaves no component state to keep in step.
import type { ComponentChildren } from 'preact';
import { AmdMark, DefaultAvatar, NvidiaMark, PersonIcon, ProcessorIcon, UnpluggedIcon } from './icons';
import { type DotColor, type Panel, statusView } from './panel';
import type { Toast } from './toasts';

function Card({ title, icon, testId, children }: { title: string; icon?: ComponentChildren; testId: string; children: ComponentChildren }) {
  const headingId = `${testId}-title`;
  return (
    <section class="card" aria-labelledby={headingId} data-testid={testId}>
      <h2 class="card-title" id={headingId}>
        {icon}
        <span>{title}</span>
      </h2>
      <div class="card-content">{children}</div>
    </section>
  );
}

function Avatar({ panel, picture, label }: { panel: Panel; picture: string; label: string }) {
  if (!picture || panel.pictureFailed(picture)) return <DefaultAvatar label={label} />;
  return (
    <img
      class="avatar"
      src={picture}
      alt={label}
      data-testid="avatar-picture"
      referrerpolicy="no-referrer"
      onError={() => panel.markPictureFailed(picture)}
    />
  );
}

function UserCard({ panel }: { panel: Panel }) {
  const state = panel.appState;
  let content: ComponentChildren;
  if (state?.AuthLoading) {
    content = (
      <div class="user-row" role="status">
        <div class="avatar avatar-placeholder" aria-hidden="true" />
        <span>Loading...</span>
      </div>
    );
  } else if (state?.AccessToken) {
    const name = state.Profile?.name ?? '';
    content = (
      <div class="user-row">
        <Avatar panel={panel} picture={state.Profile?.picture ?? ''} label={name || 'User profile'} />
        <span class="user-name" data-testid="user-name">{name}</span>
        <button type="button" class="button button-outline" onClick={() => void panel.logout()}>
          Logout
        </button>
      </div>
    );
  } else {
    content = (
      <div class="user-row">
        <button type="button" class="button button-outline" onClick={() => void panel.login()}>
          Login
        </button>
      </div>
    );
  }
  return (
    <Card title="User" icon={<PersonIcon />} testId="user-card">
      {content}
    </Card>
  );
}

const kDotText: Record<DotColor, string> = {
  gray: 'not connected',
  yellow: 'connecting',
  green: 'connected',
};

// Each segment is one image to assistive technology, named by its whole text:
// the hidden part sits out of the text flow, and read as text it would come
// apart from its label ("Bridge", then ": not connected" on a line of its own).
function StatusSegment({ label, color, testId }: { label: string; color: DotColor; testId: string }) {
  return (
    <span
      class={`status-segment status-${color}`}
      role="img"
      aria-label={`${label}: ${kDotText[color]}`}
      data-testid={testId}
      data-color={color}
    >
      <span class={`dot dot-${color}`} aria-hidden="true" />
      <span>{label}</span>
      <span class="visually-hidden">: {kDotText[color]}</span>
    </span>
  );
}

function ConnectionCard({ panel }: { panel: Panel }) {
  const view = statusView(panel.appState?.ConnectionStatus);
  return (
    <Card title="Connection" icon={<UnpluggedIcon />} testId="connection-card">
      <div class="connection-row">
        <div class="status-group" role="group" aria-label="Connection status">
          <StatusSegment label="Bridge" color={view.bridge} testId="status-bridge" />
          <span class="status-divider" aria-hidden="true" />
          <StatusSegment label="Reader" color={view.reader} testId="status-reader" />
        </div>
        {view.button === 'connect' && (
          <button type="button" class="button button-outline" onClick={() => void panel.connect()}>
            Connect
          </button>
        )}
        {view.button === 'disconnect' && (
          <button type="button" class="button button-destructive" onClick={() => void panel.disconnect()}>
            Disconnect
          </button>
        )}
      </div>
      <button type="button" class="button button-outline button-wide" onClick={() => void panel.openReader()}>
        Open Reader in Browser
      </button>
    </Card>
  );
}

const kEncoders = [
  { value: '0', title: 'libx264', description: 'Use CPU (higher latency)', icon: <ProcessorIcon /> },
  { value: '1', title: 'NVENC', description: 'For NVIDIA GPUs', icon: <NvidiaMark /> },
  { value: '2', title: 'AMF', description: 'For AMD GPUs', icon: <AmdMark /> },
];

function EncoderCard({ panel }: { panel: Panel }) {
  const selected = panel.encoder;
  // Until the configuration is known there is nothing to base a change on.
  const disabled = panel.config === null;
  return (
    <Card title="Video Encoder" testId="encoder-card">
      <div class="encoder-group" role="radiogroup" aria-labelledby="encoder-card-title">
        {kEncoders.map((e) => (
          <label class={`encoder-option${selected === e.value ? ' selected' : ''}`} key={e.value} data-testid={`encoder-${e.value}`}>
            <input
              type="radio"
              name="encoder"
              value={e.value}
              checked={selected === e.value}
              disabled={disabled}
              aria-labelledby={`encoder-${e.value}-title`}
              aria-describedby={`encoder-${e.value}-description`}
              onChange={() => void panel.chooseEncoder(e.value)}
            />
            <span class="encoder-icon">{e.icon}</span>
            <span class="encoder-text">
              {/* The name is the title alone; the wrapping label would add the description to it. */}
              <span class="encoder-title" id={`encoder-${e.value}-title`}>
                {e.title}
              </span>
              <span class="encoder-description" id={`encoder-${e.value}-description`}>
                {e.description}
              </span>
            </span>
          </label>
        ))}
      </div>
    </Card>
  );
}

function ToastItem({ toast, onDismiss }: { toast: Toast; onDismiss: () => void }) {
  return (
    <li class={`toast toast-${toast.kind}`} data-testid="toast" data-kind={toast.kind}>
      <div class="toast-text">
        <div class="toast-title" data-testid="toast-title">{toast.title}</div>
        {toast.description && <div class="toast-description" data-testid="toast-description">{toast.description}</div>}
      </div>
      <button type="button" class="toast-close" aria-label="Dismiss notification" onClick={onDismiss}>
        ×
      </button>
    </li>
  );
}

function Toaster({ panel }: { panel: Panel }) {
  return (
    <section class="toaster" aria-live="polite" aria-label="Notifications">
      <ol class="toast-list">
        {panel.toasts.list.map((t) => (
          <ToastItem key={t.id} toast={t} onDismiss={() => panel.toasts.dismiss(t.id)} />
        ))}
      </ol>
    </section>
  );
}

export function PanelView({ panel }: { panel: Panel }) {
  return (
    <>
      <main class="column">
        <UserCard panel={panel} />
        <ConnectionCard panel={panel} />
        <EncoderCard panel={panel} />
      </main>
      <Toaster panel={panel} />
    </>
  );
}
