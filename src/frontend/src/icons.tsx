// The page's icons, drawn for this page. Outline icons take the text colour;
// the graphics vendors' marks keep their own colours.

interface IconProps {
  size?: number;
}

const outline = {
  fill: 'none',
  stroke: 'currentColor',
  'stroke-width': 2,
  'stroke-linecap': 'round',
  'stroke-linejoin': 'round',
} as const;

export function PersonIcon({ size = 18 }: IconProps) {
  return (
    <svg width={size} height={size} viewBox="0 0 24 24" aria-hidden="true" focusable="false" {...outline}>
      <circle cx="12" cy="8" r="4" />
      <path d="M4 21c0-4.4 3.6-7 8-7s8 2.6 8 7" />
    </svg>
  );
}

// A plug pulled out of its socket, drawn along the diagonal: cable, plug with
// two prongs, a gap, the socket and its cable.
export function UnpluggedIcon({ size = 18 }: IconProps) {
  return (
    <svg width={size} height={size} viewBox="0 0 24 24" aria-hidden="true" focusable="false" {...outline}>
      <g transform="rotate(-45 12 12)">
        <path d="M1 12h3" />
        <rect x="4" y="8" width="6" height="8" rx="2" />
        <path d="M10 10h2.5M10 14h2.5" />
        <path d="M16 8h2a2 2 0 0 1 2 2v4a2 2 0 0 1-2 2h-2z" />
        <path d="M20 12h3" />
      </g>
    </svg>
  );
}

// A chip seen from above: the body, the die and three pins on each side.
export function ProcessorIcon({ size = 20 }: IconProps) {
  return (
    <svg width={size} height={size} viewBox="0 0 24 24" aria-hidden="true" focusable="false" {...outline} stroke-width={1.8}>
      <rect x="5" y="5" width="14" height="14" rx="2" />
      <rect x="9" y="9" width="6" height="6" rx="1" />
      <path d="M9 2v3M12 2v3M15 2v3M9 19v3M12 19v3M15 19v3M2 9h3M2 12h3M2 15h3M19 9h3M19 12h3M19 15h3" />
    </svg>
  );
}

// A green tile holding an eye-shaped lens: a plain geometric mark for NVIDIA cards.
export function NvidiaMark({ size = 20 }: IconProps) {
  return (
    <svg width={size} height={size} viewBox="0 0 20 20" aria-hidden="true" focusable="false">
      <rect x="0" y="0" width="20" height="20" rx="3" fill="#76B900" />
      <path d="M3 10c2-3.2 4.4-4.8 7-4.8s5 1.6 7 4.8c-2 3.2-4.4 4.8-7 4.8S5 13.2 3 10z" fill="#ffffff" />
      <circle cx="10" cy="10" r="2.6" fill="#76B900" />
    </svg>
  );
}

// A red corner bracket beside a small square: a plain geometric mark for AMD cards.
export function AmdMark({ size = 16 }: IconProps) {
  return (
    <svg width={size} height={size} viewBox="0 0 16 16" aria-hidden="true" focusable="false">
      <path d="M2 1.5h12.5V14H11V5H2z" fill="#ef0707" />
      <rect x="2" y="8.5" width="5.5" height="5.5" fill="#ef0707" />
    </svg>
  );
}

// Shown when the user has no picture or it does not load.
export function DefaultAvatar({ label }: { label: string }) {
  return (
    <svg class="avatar" viewBox="0 0 40 40" role="img" aria-label={label} data-testid="avatar-default">
      <circle cx="20" cy="20" r="20" fill="#8ec5ff" />
      <circle cx="20" cy="15" r="7" fill="#ffffff" />
      <path d="M7 34c1.8-6.6 7-10 13-10s11.2 3.4 13 10a20 20 0 0 1-26 0z" fill="#ffffff" />
    </svg>
  );
}
