import '@fontsource-variable/outfit';
import './styles.css';
import { render } from 'preact';
import { Panel } from './panel';
import { applyTheme } from './theme';
import { PanelView } from './view';

applyTheme();

const root = document.getElementById('app')!;
// Redraws are synchronous and cheap; drawing straight from the Panel keeps
// what is shown exactly what the Panel last heard.
const panel: Panel = new Panel(() => render(<PanelView panel={panel} />, root));
render(<PanelView panel={panel} />, root);
panel.start();
