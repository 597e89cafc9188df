// Notifications in the corner of the window. They go away by themselves after
// a while, or when the user dismisses them.

export type ToastKind = 'success' | 'error' | 'info';

export interface Toast {
  id: number;
  kind: ToastKind;
  title: string;
  description?: string;
}

const kShownForMs = 5000;
// Older ones make room: a burst of errors must not fill the window.
const kMaxShown = 4;

export class Toasts {
  private items: Toast[] = [];
  private nextId = 1;

  constructor(private readonly changed: () => void) {}

  get list(): readonly Toast[] {
    return this.items;
  }

  show(kind: ToastKind, title: string, description?: string): void {
    const toast: Toast = { id: this.nextId++, kind, title, description };
    this.items = [...this.items, toast].slice(-kMaxShown);
    setTimeout(() => this.dismiss(toast.id), kShownForMs);
    this.changed();
  }

  dismiss(id: number): void {
    if (!this.items.some((t) => t.id === id)) return;
    this.items = this.items.filter((t) => t.id !== id);
    this.changed();
  }
}
