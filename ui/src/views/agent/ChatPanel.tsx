// The "Чат" tab: a conversation with one canvas. Each message runs the canvas once inside a chat session
// that the daemon keeps; the panel lists the canvas's sessions, shows the run's progress with a stop
// button, and uploads attachments and voice recordings before they are referred to in the message.
import { memo, useCallback, useEffect, useLayoutEffect, useRef, useState, type ChangeEvent } from 'react';
import { uploadFile } from '../../api/page';
import type { ChatSummary, ProgressEvent } from '../../api/types';
import { UiApi } from '../../api/uiApi';
import {
  composeMessage,
  elapsedText,
  messageParagraphs,
  parseHistory,
  replyOf,
  sessionMessages,
  VOICE_NAME,
  type Attachment,
  type ChatMessage,
} from '../../lib/chat';
import { errorText } from '../../lib/errors';
import { chatHistoryKey, sessionGet, sessionRemove, sessionSet } from '../../lib/storage';
import './chat.css';

export interface ChatPanelProps {
  qacId: string;
  canvas: string;
  entryPort: string;
}

export const MIC_UNAVAILABLE = 'Микрофон недоступен';
const TICK_MS = 1000;

/** A new package, canvas or entry port starts a new conversation: its own stored messages, no session. */
export function ChatPanel(props: ChatPanelProps) {
  const key = chatHistoryKey(props.qacId, props.canvas, props.entryPort);
  return <Conversation key={key} storageKey={key} {...props} />;
}

const Message = memo(function Message({ message }: { message: ChatMessage }) {
  return (
    <div className={`qp-chat-message ${message.role}`} data-testid={`chat-${message.role}`}>
      {messageParagraphs(message.text).map((lines, p) => (
        <div key={p} className="qp-chat-paragraph">
          {lines.map((line, i) => (
            <div
              key={i}
              className={line.bullet ? 'qp-chat-line bullet' : 'qp-chat-line'}
              // Escaped text with <b> only: see lineMarkup.
              dangerouslySetInnerHTML={{ __html: line.html || '\u200b' }}
            />
          ))}
        </div>
      ))}
    </div>
  );
});

function StatusLine(props: { progress: ProgressEvent | null; elapsed: number; onStop: () => void }) {
  const p = props.progress;
  const compiling = p?.phase === 'compiling';
  return (
    <div
      className={`qp-chat-status${p ? (compiling ? ' compiling' : ' running') : ''}`}
      data-testid="chat-status"
    >
      <span className="qp-chat-status-text">
        {p ? (
          <>
            {compiling ? '⏳ Компиляция ноды' : '▶ Выполнение ноды'} <b>{p.node_label || p.node_id}</b>
            {` (${p.index}/${p.total})…`}
          </>
        ) : (
          <>🤖 Думает… {elapsedText(props.elapsed)}</>
        )}
      </span>
      <button type="button" className="qp-button small danger" onClick={props.onStop}>
        Стоп
      </button>
    </div>
  );
}

function Conversation(props: ChatPanelProps & { storageKey: string }) {
  const { qacId, canvas, entryPort, storageKey } = props;
  const [messages, setMessages] = useState<ChatMessage[]>(() => parseHistory(sessionGet(storageKey)));
  const [input, setInput] = useState('');
  const [running, setRunning] = useState(false);
  const [elapsed, setElapsed] = useState(0);
  const [progress, setProgress] = useState<ProgressEvent | null>(null);
  const [attachments, setAttachments] = useState<Attachment[]>([]);
  const [recording, setRecording] = useState(false);
  const [micError, setMicError] = useState<string | null>(null);
  const [sessionId, setSessionId] = useState<string | null>(null);
  const [sessions, setSessions] = useState<ChatSummary[]>([]);

  // What callbacks started earlier must read as it is now, and whether the panel is still shown.
  const alive = useRef(true);
  const runningRef = useRef(false);
  const sessionRef = useRef<string | null>(null);
  const attachmentsRef = useRef<Attachment[]>([]);
  const recorder = useRef<{ stop: () => void } | null>(null);
  const listRef = useRef<HTMLDivElement>(null);
  const fileRef = useRef<HTMLInputElement>(null);
  const followEnd = useRef(true);
  runningRef.current = running;
  sessionRef.current = sessionId;
  attachmentsRef.current = attachments;

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
      recorder.current?.stop();
    };
  }, []);

  // The conversation on screen outlives a reload in session storage; an empty one leaves no entry.
  useEffect(() => {
    if (messages.length === 0) sessionRemove(storageKey);
    else sessionSet(storageKey, JSON.stringify(messages));
  }, [messages, storageKey]);

  // Shown at its end; later messages keep it there while the reader has not scrolled up.
  useLayoutEffect(() => {
    const el = listRef.current;
    if (el && followEnd.current) el.scrollTop = el.scrollHeight;
  }, [messages]);

  // A list that cannot be read leaves the one shown.
  const refreshSessions = useCallback(async () => {
    try {
      const list = await UiApi.readChatSessions(qacId, canvas);
      if (alive.current) setSessions(list);
    } catch {
      // the old list stays
    }
  }, [qacId, canvas]);

  useEffect(() => {
    void refreshSessions();
  }, [refreshSessions]);

  // While a run lasts: the seconds counter and the progress poll, both every second.
  useEffect(() => {
    if (!running) return;
    let live = true;
    const started = Date.now();
    setElapsed(0);
    const tick = setInterval(() => setElapsed(Math.floor((Date.now() - started) / 1000)), TICK_MS);
    const poll = () =>
      UiApi.runProgress().then((p) => {
        if (live) setProgress(p);
      });
    void poll();
    const polling = setInterval(poll, TICK_MS);
    return () => {
      live = false;
      clearInterval(tick);
      clearInterval(polling);
      setProgress(null);
    };
  }, [running]);

  const append = (m: ChatMessage) => setMessages((old) => [...old, m]);

  const startNewSession = () => {
    setSessionId(null);
    sessionRef.current = null;
    setMessages([]);
    sessionRemove(storageKey);
  };

  const send = async () => {
    const text = input.trim();
    if (text === '' || runningRef.current) return;
    const message = composeMessage(text, attachmentsRef.current);
    setInput('');
    followEnd.current = true;
    append({ role: 'user', text });
    runningRef.current = true;
    setRunning(true);
    try {
      const answer = await UiApi.runCanvasSession(qacId, entryPort, message, canvas, sessionRef.current ?? undefined);
      if (!alive.current) return;
      if (answer.sessionId && sessionRef.current === null) {
        sessionRef.current = answer.sessionId;
        setSessionId(answer.sessionId);
      }
      append({ role: 'assistant', text: replyOf(answer.runs) });
      void refreshSessions();
    } catch (e) {
      if (alive.current) append({ role: 'assistant', text: `Ошибка ядра: ${errorText(e)}` });
    } finally {
      if (alive.current) {
        runningRef.current = false;
        setRunning(false);
        setAttachments([]);
      }
    }
  };

  const openSession = async (id: string) => {
    if (runningRef.current) return;
    try {
      const session = await UiApi.getChatSession(qacId, canvas, id);
      if (!alive.current || runningRef.current) return;
      sessionRef.current = session.id;
      setSessionId(session.id);
      followEnd.current = true;
      setMessages(sessionMessages(session));
    } catch {
      // the conversation stays as it is
    }
  };

  const pin = async (s: ChatSummary) => {
    try {
      await UiApi.pinChatSession(qacId, canvas, s.id, !s.pinned);
    } catch {
      // the list shows what the daemon keeps
    }
    await refreshSessions();
  };

  const remove = async (s: ChatSummary) => {
    try {
      await UiApi.deleteChatSession(qacId, canvas, s.id);
    } catch {
      // the list shows what the daemon keeps
    }
    if (!alive.current) return;
    if (sessionRef.current === s.id) startNewSession();
    await refreshSessions();
  };

  const addAttachment = (a: Attachment) => {
    if (alive.current) setAttachments((old) => [...old, a]);
  };

  const pickFiles = async (e: ChangeEvent<HTMLInputElement>) => {
    const files = Array.from(e.target.files ?? []);
    e.target.value = '';
    for (const f of files) {
      try {
        addAttachment(await uploadFile(f.name, f));
      } catch {
        // a failed upload is left out
      }
    }
  };

  const toggleVoice = async () => {
    if (recorder.current) {
      recorder.current.stop();
      return;
    }
    let stream: MediaStream;
    try {
      if (!navigator.mediaDevices?.getUserMedia || typeof MediaRecorder === 'undefined') throw new Error('no recorder');
      stream = await navigator.mediaDevices.getUserMedia({ audio: true });
    } catch {
      if (alive.current) setMicError(MIC_UNAVAILABLE);
      return;
    }
    const stopTracks = () => stream.getTracks().forEach((t) => t.stop());
    if (!alive.current) return stopTracks();
    const type = MediaRecorder.isTypeSupported('audio/webm;codecs=opus') ? 'audio/webm;codecs=opus' : 'audio/webm';
    let rec: MediaRecorder;
    try {
      rec = new MediaRecorder(stream, { mimeType: type });
    } catch {
      stopTracks();
      setMicError(MIC_UNAVAILABLE);
      return;
    }
    const chunks: Blob[] = [];
    rec.ondataavailable = (ev) => {
      if (ev.data.size > 0) chunks.push(ev.data);
    };
    rec.onstop = async () => {
      stopTracks();
      recorder.current = null;
      if (!alive.current) return;
      setRecording(false);
      try {
        const up = await uploadFile(`voice-${Date.now()}.webm`, new Blob(chunks, { type }));
        addAttachment({ name: VOICE_NAME, path: up.path });
      } catch {
        // a failed upload is left out
      }
    };
    recorder.current = { stop: () => rec.state !== 'inactive' && rec.stop() };
    setMicError(null);
    rec.start();
    setRecording(true);
  };

  return (
    <div className="qp-chat" data-testid="chat-panel">
      <aside className="qp-chat-sessions" data-testid="chat-sessions">
        <button type="button" className="qp-button wide" disabled={running} onClick={startNewSession}>
          ＋ Новая сессия
        </button>
        <div className="qp-chat-session-list">
          {sessions.map((s) => (
            <div
              key={s.id}
              className={`qp-chat-session${s.id === sessionId ? ' current' : ''}`}
              data-testid="chat-session"
              data-session-id={s.id}
              onClick={() => void openSession(s.id)}
            >
              <span className="qp-chat-session-title">
                {s.pinned ? '📌 ' : ''}
                {s.title || 'Чат'}
              </span>
              <button
                type="button"
                className={`qp-chat-session-button${s.pinned ? ' pinned' : ''}`}
                title={s.pinned ? 'Открепить сессию' : 'Закрепить сессию наверху'}
                onClick={(e) => {
                  e.stopPropagation();
                  void pin(s);
                }}
              >
                {s.pinned ? '📌' : '📍'}
              </button>
              <button
                type="button"
                className="qp-chat-session-button"
                title="Удалить сессию"
                onClick={(e) => {
                  e.stopPropagation();
                  void remove(s);
                }}
              >
                ✕
              </button>
            </div>
          ))}
        </div>
      </aside>

      <section className="qp-chat-main">
        <div
          className="qp-chat-messages"
          ref={listRef}
          data-testid="chat-messages"
          onScroll={(e) => {
            const el = e.currentTarget;
            followEnd.current = el.scrollHeight - el.scrollTop - el.clientHeight < 40;
          }}
        >
          {messages.length === 0 ? (
            <div className="qp-chat-empty">Начните диалог с агентом канваса.</div>
          ) : (
            messages.map((m, i) => <Message key={i} message={m} />)
          )}
        </div>

        {running && (
          <StatusLine progress={progress} elapsed={elapsed} onStop={() => void UiApi.cancelRun(qacId)} />
        )}

        {attachments.length > 0 && (
          <div className="qp-chat-attachments" data-testid="chat-attachments">
            {attachments.map((a, i) => (
              <span key={`${i}-${a.path}`} className="qp-chat-chip" title={a.path}>
                <span className="qp-chat-chip-name">{a.name}</span>
                <button
                  type="button"
                  aria-label={`убрать ${a.name}`}
                  onClick={() => setAttachments((old) => old.filter((_, j) => j !== i))}
                >
                  ✕
                </button>
              </span>
            ))}
          </div>
        )}
        {micError !== null && (
          <div className="qp-chat-mic-error" data-testid="chat-mic-error">
            {micError}
          </div>
        )}

        <div className="qp-chat-input-row">
          <input ref={fileRef} type="file" multiple hidden data-testid="chat-file" onChange={(e) => void pickFiles(e)} />
          <button
            type="button"
            className="qp-button"
            title="Прикрепить файлы"
            disabled={running}
            onClick={() => fileRef.current?.click()}
          >
            📎
          </button>
          <button
            type="button"
            className={`qp-button${recording ? ' qp-chat-recording' : ''}`}
            title="Голосовое сообщение"
            data-testid="chat-voice"
            disabled={running}
            onClick={() => void toggleVoice()}
          >
            {recording ? '⏺ Стоп' : '🎙'}
          </button>
          <input
            type="text"
            className="qp-chat-input"
            data-testid="chat-input"
            placeholder="Сообщение агенту..."
            value={input}
            onChange={(e) => setInput(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter' && !e.nativeEvent.isComposing) {
                e.preventDefault();
                void send();
              }
            }}
          />
          <button type="button" className="qp-button blue" data-testid="chat-send" onClick={() => void send()}>
            {running ? '...' : 'Отправить'}
          </button>
        </div>
      </section>
    </div>
  );
}
