// The benchmark's baseline: React mounting one element, built like the front end.
import { createRoot } from 'react-dom/client';

createRoot(document.getElementById('root')).render(<div>Hello</div>);
