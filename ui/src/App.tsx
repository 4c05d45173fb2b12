// The root: chooses, on every render, the sign-in callback page, the error page, the launcher (desktop
// face) or the full interface (browser face). Its start-up runs in both faces.
import { desktopFace } from './api/native';
import { chatEntryPort } from './lib/face';
import { AddAgentDialog } from './shell/AddAgentDialog';
import { CrashReportView } from './shell/CrashReportView';
import { HelpView } from './shell/HelpView';
import { InterfaceErrorBoundary } from './shell/InterfaceErrorBoundary';
import { LibrarySidebar } from './shell/LibrarySidebar';
import { BuildLabel, Notice } from './shell/Notice';
import { useRoot, type RootModel } from './shell/useRoot';
import { AuthCallbackPage, CALLBACK_PATH } from './views/AuthCallbackPage';
import { LauncherView } from './views/LauncherView';
import { MarketView } from './views/MarketView';
import { SettingsView } from './views/SettingsView';
import { AgentView } from './views/agent/AgentView';

function MainArea({ root }: { root: RootModel }) {
  const { view, selected, actions } = root;
  if (view === 'settings')
    return <SettingsView settings={root.settings} serverVersion={root.serverVersion} onChange={actions.changeSettings} />;
  if (view === 'help') return <HelpView html={root.helpHtml} />;
  if (view === 'market')
    return (
      <MarketView
        signedIn={root.auth.logged_in}
        libraryEmpty={root.packages.length === 0}
        onInstalled={(id) => void actions.installed(id)}
      />
    );
  if (selected)
    return (
      <AgentView
        qac={selected}
        canvas={root.selectedCanvas}
        tab={root.tab}
        activities={root.activities}
        opened={root.opened}
        face={root.face}
        facePending={root.facePending}
        entryPort={root.opened || root.openFailed ? chatEntryPort(root.opened) : null}
        onTab={actions.setTab}
        onSwitch={(canvas) => void actions.switchCanvas(selected, canvas)}
        canvasChange={root.canvasChange}
        onCanvasesChanged={() => void actions.editorChangedCanvases(selected)}
      />
    );
  return <div className="qp-centred qp-muted">Выберите агента слева</div>;
}

function FullInterface({ root }: { root: RootModel }) {
  const { actions } = root;
  return (
    <div className="qp-app">
      <LibrarySidebar root={root} />
      <main className="qp-main">
        <div className="qp-main-body">
          <MainArea root={root} />
        </div>
        <BuildLabel />
      </main>
      {root.addOpen && (
        <AddAgentDialog onClose={actions.closeAdd} onImported={(t) => void actions.imported(t)} onError={actions.setNotice} />
      )}
      <Notice text={root.notice} onClear={actions.clearNotice} />
    </div>
  );
}

export function App() {
  const root = useRoot();
  if (window.location.pathname === CALLBACK_PATH) return <AuthCallbackPage />;
  if (root.pageError !== null)
    return (
      <CrashReportView
        error={root.pageError}
        reportSent={root.reportSent}
        context={{ version: root.serverVersion, canvas: root.selected }}
        onSent={() => root.actions.setReportSent(true)}
        onBack={() => {
          root.actions.setPageError(null);
          root.actions.setReportSent(false);
        }}
      />
    );
  return (
    <InterfaceErrorBoundary>{desktopFace ? <LauncherView /> : <FullInterface root={root} />}</InterfaceErrorBoundary>
  );
}
