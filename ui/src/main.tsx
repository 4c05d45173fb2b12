import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { installErrorBars } from './errorBars';
import { App } from './App';
import './styles.css';

installErrorBars();
createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
