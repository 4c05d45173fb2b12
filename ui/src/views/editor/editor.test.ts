import { describe, expect, it } from 'vitest';
import type { OpenedCanvas } from '../../api/types';
import { fromJsonText, fromNumberText, fromPlainText, plainFields, schemaFields, startNodeLabel } from './fields';
import {
  cardHeight,
  cardMinHeight,
  clearFitPadding,
  connectionAllowed,
  drawnEdges,
  exportFileName,
  graphExtent,
  graphForm,
  keepEdges,
  keepMeasured,
  loadedGraph,
  nodeTypeOf,
  panIntoView,
  withPalette,
  type EditorNode,
} from './graph';
import { dropdownPlace } from './EditorChrome';
import { categoryLabel, categoryOf, paletteEntry, paletteGroups, portColour, searchGroups, type PaletteEntry } from './nodeCatalog';

const fund = (path: string, label = '', inputs: unknown[] = [], outputs: unknown[] = []) =>
  paletteEntry({ path, label, inputs, outputs }) as PaletteEntry;

describe('node types', () => {
  it.each([
    ['n_chat', 'core'],
    ['n_chat_history', 'core'],
    ['n_provider_llm', 'data'],
    ['n_cognitive_map', 'cog'],
    ['n_tool_x', 'tools'],
    ['n_subagent', 'connect'],
    ['n_http', 'infra'],
    ['n_data_sink', 'infra'],
    ['n_greet', 'other'],
    ['chat', 'other'],
  ])('%s is in the category %s', (path, category) => {
    expect(categoryOf(path).id).toBe(category);
  });

  it('labels categories, "tools" in Russian', () => {
    expect(categoryLabel('tools')).toBe('Инструменты');
    expect(categoryLabel('core')).toBe('Core');
  });

  it('builds palette entries from the table, else from the tool, else from the path', () => {
    expect(fund('n_chat', 'Ответ', [{ port: 'in', type: 'TXT' }], [{ name: 'reply', type: 'TXT', label: 'Ответ' }])).toEqual({
      name: 'n_chat',
      type: 'n_chat',
      version: '1.0',
      label: 'Chat',
      icon: 'MessageCircle',
      color: '#22C55E',
      description: 'Chat',
      category: 'core',
      ports: { inputs: [{ name: 'in', type: 'TXT' }], outputs: [{ name: 'reply', type: 'TXT', label: 'Ответ' }] },
      contextMenu: [
        { id: 'settings', label: 'Настройки' },
        { id: 'delete', label: 'Удалить' },
      ],
    });
    const unknown = fund('n_files_x', 'Файлы');
    expect([unknown.label, unknown.icon, unknown.color, unknown.description, unknown.category]).toEqual([
      'Файлы',
      'Wrench',
      '#888888',
      undefined,
      'tools',
    ]);
    expect(fund('x_thing').label).toBe('x_thing');
    expect(paletteEntry({ label: 'no path' })).toBeNull();
  });

  it('colours ports by type', () => {
    expect(portColour('PROMPT')).toBe('#FF8C00');
    expect(portColour('text')).toBe('#888888');
    expect(portColour(undefined)).toBe('#888888');
    expect(portColour('constructor')).toBe('#888888');
  });

  it('groups the palette by category id and sorts types by label in Russian collation; search crosses them', () => {
    const groups = paletteGroups([fund('n_relay'), fund('n_chat'), fund('n_role'), fund('n_zed', 'Zed'), fund('n_ab', 'Альфа')]);
    expect(groups.map((g) => [g.id, g.entries.map((e) => e.label)])).toEqual([
      ['connect', ['Мост к роли']],
      ['core', ['Chat', 'Role']],
      ['other', ['Альфа', 'Zed']],
    ]);
    expect(searchGroups(groups, '  RO ').map((g) => [g.id, g.entries.map((e) => e.label)])).toEqual([
      ['core', ['Role']],
    ]);
    expect(searchGroups(groups, 'нет такого')).toEqual([]);
  });
});

const opened = {
  install: {},
  package: {
    graph: {
      edges: [
        { from: ['a', 'out'], to: ['b', 'in'] },
        { from: ['b', 'prompt'], to: ['c', 'in'] },
      ],
    },
  },
  nodes: [
    {
      decl: { id: 'a', path: 'nodes/n_chat/' },
      details: { label: 'A', position: [10, 20], config: { k: 1 }, config_schema: { fields: [] }, outputs: [{ port: 'out', type: 'TXT' }] },
    },
    { decl: { id: 'b', path: 'n_role' }, details: { inputs: [{ name: 'in' }], outputs: [{ port: 'prompt', type: 'PROMPT' }] } },
    { decl: { id: 'c' }, details: {} },
  ],
} as unknown as OpenedCanvas;

describe('loading a canvas', () => {
  it('takes the node type from the path', () => {
    expect(nodeTypeOf('nodes/n_chat/', 'x')).toBe('n_chat');
    expect(nodeTypeOf('n_role', 'x')).toBe('n_role');
    expect(nodeTypeOf(undefined, 'x')).toBe('x');
    expect(nodeTypeOf('', 'x')).toBe('x');
  });

  it('builds nodes and edges from the open route', () => {
    const g = loadedGraph(opened);
    expect(g.nodes[0]).toEqual({
      id: 'a',
      type: 'card',
      position: { x: 10, y: 20 },
      data: {
        nodeType: 'n_chat',
        label: 'A',
        description: '',
        icon: 'Bot',
        color: '#888888',
        ports: { inputs: [], outputs: [{ name: 'out', type: 'TXT' }] },
        config: { k: 1 },
        configSchema: { fields: [] },
      },
    });
    expect(g.nodes[2].position).toEqual({ x: 0, y: 0 });
    expect(g.nodes[2].data.label).toBe('c');
    expect(g.edges).toEqual([
      { id: 'e0', sourceId: 'a', targetId: 'b', sourcePort: 'out', targetPort: 'in', sourceType: '', targetType: '' },
      { id: 'e1', sourceId: 'b', targetId: 'c', sourcePort: 'prompt', targetPort: 'in', sourceType: '', targetType: '' },
    ]);
    expect(loadedGraph({ install: {}, nodes: [], package: {} } as unknown as OpenedCanvas)).toEqual({ nodes: [], edges: [], entryPoints: [] });
  });

  it('dresses nodes from the palette and colours edges by their source port', () => {
    const palette = new Map([['n_role', fund('n_role', '', [{ port: 'in', type: 'TXT' }], [{ port: 'prompt', type: 'PROMPT' }])]]);
    const nodes = withPalette(loadedGraph(opened).nodes, palette);
    expect(nodes.map((n) => [n.data.label, n.data.icon, n.data.color])).toEqual([
      ['n_chat', 'Bot', '#888'],
      ['Role', '🎭', '#2196F3'],
      ['c', 'Bot', '#888'],
    ]);
    // The palette's ports replace the node's own; without an entry they stay.
    expect(nodes[1].data.ports.inputs).toEqual([{ name: 'in', type: 'TXT' }]);
    expect(nodes[0].data.ports.outputs).toEqual([{ name: 'out', type: 'TXT' }]);
    const edges = drawnEdges(loadedGraph(opened).edges, palette, nodes);
    expect(edges.map((e) => [e.id, e.sourceHandle, e.targetHandle, e.style?.stroke])).toEqual([
      ['e0', 'out', 'in', '#888'],
      ['e1', 'prompt', 'in', '#FF8C00'],
    ]);
    expect(edges[1].markerEnd).toEqual({ type: 'arrowclosed', color: '#FF8C00' });
  });

  it('keeps the measured size of a node read again unless its ports changed', () => {
    const [a, b, c] = loadedGraph(opened).nodes;
    const size = { width: 180, height: 90 };
    const shown = [{ ...a, measured: size }, { ...b, measured: size }];
    const otherPorts = { ...b, data: { ...b.data, ports: { inputs: [{ name: 'x', type: 'TXT' }], outputs: [] } } };
    expect(keepMeasured([a, otherPorts, c], shown).map((n) => n.measured)).toEqual([size, undefined, undefined]);
  });

  it('keeps the selected node marked when it is read again changed', () => {
    const [a, b] = loadedGraph(opened).nodes;
    const size = { width: 180, height: 90 };
    const shown = [{ ...a, measured: size, selected: true }, { ...b, measured: size }];
    const reconfigured = { ...a, data: { ...a.data, config: { k: 2 } } };
    const otherPorts = { ...a, data: { ...a.data, ports: { inputs: [], outputs: [] } } };
    for (const next of [reconfigured, otherPorts]) expect(keepMeasured([next, b], shown).map((n) => n.selected)).toEqual([true, undefined]);
  });

  it('keeps the very node and edge objects shown when they are read again unchanged', () => {
    const [a, b] = loadedGraph(opened).nodes;
    const size = { width: 180, height: 90 };
    const shown = [{ ...a, measured: size }, { ...b, measured: size }];
    const again = loadedGraph(opened).nodes;
    const moved = { ...again[1], position: { x: 1, y: 1 } };
    const [keptA, keptB] = keepMeasured([again[0], moved], shown);
    expect(keptA).toBe(shown[0]);
    expect(keptB).not.toBe(shown[1]);
    expect(keptB.measured).toEqual(size);
    const reconfigured = { ...again[0], data: { ...again[0].data, config: { k: 2 } } };
    expect(keepMeasured([reconfigured], shown)[0]).not.toBe(shown[0]);

    const palette = new Map<string, PaletteEntry>();
    const drawn = drawnEdges(loadedGraph(opened).edges, palette, again);
    const redrawn = drawnEdges(loadedGraph(opened).edges, palette, again);
    const kept = keepEdges(redrawn, drawn);
    expect(kept[0]).toBe(drawn[0]);
    // The same id for another edge (a removal shifts the ids): the new one.
    const shifted = keepEdges([{ ...redrawn[1], id: 'e0' }], drawn);
    expect(shifted[0]).not.toBe(drawn[0]);
  });
});

const node = (id: string, inputs: [string, string?][], outputs: [string, string?][]): EditorNode => ({
  id,
  type: 'card',
  position: { x: 0, y: 0 },
  data: {
    nodeType: id,
    label: id,
    icon: 'Bot',
    color: '#888',
    config: {},
    ports: {
      inputs: inputs.map(([name, type]) => ({ name, type })),
      outputs: outputs.map(([name, type]) => ({ name, type })),
    },
  },
});

describe('connection rule', () => {
  const nodes = [
    node('txt', [['in', 'TXT']], [['out', 'TXT'], ['p', 'PROMPT']]),
    node('prompt', [['in', 'PROMPT'], ['x', 'TXT']], [['out', 'PROMPT']]),
    node('one', [['only', 'PROMPT']], [['only', 'TXT']]),
    node('loose', [['in']], [['out', 'any']]),
  ];
  it.each([
    ['TXT → PROMPT is refused', 'txt', 'out', 'prompt', 'in', false],
    ['PROMPT → PROMPT passes', 'txt', 'p', 'prompt', 'in', true],
    ['TXT → TXT passes', 'txt', 'out', 'prompt', 'x', true],
    ['an unknown port is untyped', 'txt', 'ghost', 'prompt', 'in', true],
    ['an unnamed handle on a one-port side takes that port', 'one', null, 'prompt', 'in', false],
    ['an unnamed target on a one-port side takes that port', 'prompt', 'out', 'one', null, true],
    ['an unnamed handle on a many-port side is untyped', 'txt', null, 'prompt', 'in', true],
    ['a port without a type takes any partner', 'prompt', 'out', 'loose', 'in', true],
    ['a port of type "any" takes any partner', 'loose', 'out', 'prompt', 'in', true],
    ['a missing node is refused', 'txt', 'out', 'gone', 'in', false],
  ])('%s', (_what, source, sourceHandle, target, targetHandle, allowed) => {
    expect(connectionAllowed({ source, sourceHandle, target, targetHandle }, nodes)).toBe(allowed);
  });
});

describe('graph form, inspector panning and export', () => {
  it('keeps the node settings and drops what the editor adds', () => {
    const n = node('a', [], [['out']]);
    n.data.configSchema = { fields: [] };
    n.data.orgId = 'org';
    const form = graphForm(
      [n, node('b', [['in']], [])],
      [{ id: 'e0', source: 'a', target: 'b', sourceHandle: 'out', targetHandle: null }],
      [{ port: 'in' }],
    );
    expect(form).toEqual({
      entryPoints: [{ port: 'in' }],
      nodes: [
        { id: 'a', type: 'a', position: { x: 0, y: 0 }, data: { config: {}, configSchema: { fields: [] } } },
        { id: 'b', type: 'b', position: { x: 0, y: 0 }, data: { config: {} } },
      ],
      edges: [{ id: 'e0', sourceId: 'a', sourceType: 'a', targetId: 'b', targetType: 'b', sourcePort: 'out', targetPort: '' }],
    });
  });

  // A graph 600 x 400 at the origin with the minimap in its bottom-right corner; margins of 12.
  const box = (left: number, top: number, width: number, height: number) => ({ left, top, right: left + width, bottom: top + height });
  const graphBox = box(0, 0, 600, 400);
  const minimap = box(385, 235, 200, 150);
  it.each<[string, ReturnType<typeof box>, { x: number; y: number }]>([
    ['a node in the free part stays', box(100, 100, 200, 80), { x: 0, y: 0 }],
    ['a node beyond the right edge (under the inspector) moves left', box(500, 40, 200, 80), { x: -112, y: 0 }],
    ['a node above the graph moves down', box(50, -30, 200, 80), { x: 0, y: 42 }],
    ['a node under the minimap moves the shortest way clear of it', box(300, 200, 200, 80), { x: 0, y: -57 }],
    ['a node below the graph and under the minimap moves up past it', box(400, 380, 180, 60), { x: 0, y: -217 }],
    ['a node wider than the graph shows its start', box(-50, 100, 700, 80), { x: 62, y: 0 }],
  ])('%s', (_what, node, by) => {
    expect(panIntoView(node, graphBox, [minimap])).toEqual(by);
  });

  // The zoom controls in the bottom-left corner of the same graph.
  const controls = box(15, 275, 26, 110);
  it.each<[string, { width: number; height: number }, ReturnType<typeof box>[], ReturnType<typeof box>]>([
    ['a wide graph goes above the minimap and the controls', { width: 2000, height: 200 }, [minimap, controls], { top: 18, right: 27, bottom: 177, left: 27 }],
    ['a tall graph goes between them', { width: 200, height: 2000 }, [minimap, controls], { top: 18, right: 227, bottom: 18, left: 53 }],
    ['a graph between goes beside the minimap and above the controls', { width: 1000, height: 600 }, [minimap, controls], { top: 18, right: 227, bottom: 137, left: 27 }],
    ['a cover outside the graph hides nothing', { width: 1000, height: 600 }, [box(700, 0, 10, 10)], { top: 18, right: 27, bottom: 18, left: 27 }],
    ['an empty graph keeps clear all the same', { width: 0, height: 0 }, [minimap], { top: 18, right: 227, bottom: 18, left: 27 }],
  ])('fits %s', (_what, size, covers, padding) => {
    expect(clearFitPadding(graphBox, covers, size)).toEqual(padding);
  });

  it('measures the graph by the sizes drawn, else by the cards', () => {
    const at = (x: number, y: number, measured?: { width: number; height: number }) =>
      ({ id: `${x}`, position: { x, y }, measured, data: { ports: { inputs: [], outputs: [] } } }) as unknown as EditorNode;
    expect(graphExtent([])).toEqual({ width: 0, height: 0 });
    expect(graphExtent([at(-100, 0), at(300, 40, { width: 150, height: 90 })])).toEqual({ width: 550, height: 130 });
  });

  // The "Canvas" button at 497 px in an editor from 320 to 700 px (a window 700 px wide), then 1280.
  const rect = (left: number, top: number, width: number, height: number) => ({ ...box(left, top, width, height), width, height });
  it.each([
    ['moves left as far as the editor\'s right edge needs', rect(497, 40, 70, 26), rect(320, 0, 380, 800), { left: -85, width: 280, maxHeight: 722 }],
    ['stays under its button where there is room', rect(497, 40, 70, 26), rect(320, 0, 960, 800), { left: 0, width: 280, maxHeight: 722 }],
    ['narrows in a narrow editor, from its left edge', rect(330, 40, 70, 26), rect(320, 0, 200, 300), { left: -2, width: 184, maxHeight: 222 }],
  ])('the «Canvas» dropdown %s', (_what, anchor, bounds, place) => {
    expect(dropdownPlace(anchor, bounds)).toEqual(place);
  });

  it('names the export by the date in UTC', () => {
    expect(exportFileName(new Date('2025-03-03T00:30:00+03:00'))).toBe('quorvane-canvas-2025-03-02.json');
    expect(exportFileName(new Date('2025-03-03T12:00:00Z'))).toBe('quorvane-canvas-2025-03-03.json');
  });

  it('sizes cards by their longer side of ports', () => {
    const ports = (n: number, m: number) => ({
      inputs: Array.from({ length: n }, (_, i) => ({ name: `i${i}` })),
      outputs: Array.from({ length: m }, (_, i) => ({ name: `o${i}` })),
    });
    expect([cardMinHeight(ports(0, 0)), cardMinHeight(ports(1, 0)), cardMinHeight(ports(1, 3))]).toEqual([50, 64, 112]);
    expect([cardHeight(ports(0, 0)), cardHeight(ports(1, 0)), cardHeight(ports(3, 1))]).toEqual([50, 80, 160]);
  });
});

describe('inspector fields', () => {
  it('reads schema fields as a list or by name, and nothing else', () => {
    expect(schemaFields({ fields: [{ name: 'a', type: 'number' }, { type: 'x' }, 'junk'] })).toEqual([
      { name: 'a', type: 'number', label: undefined, description: undefined, required: false, default: undefined, values: undefined },
    ]);
    expect(schemaFields({ fields: { b: { type: 'enum', values: ['x'], required: true, default: 'x' } } })).toEqual([
      { name: 'b', type: 'enum', label: undefined, description: undefined, required: true, default: 'x', values: ['x'] },
    ]);
    expect(schemaFields({ type: 'object', properties: {} })).toBeNull();
    expect(schemaFields(undefined)).toBeNull();
  });

  it('shows every setting but the editor\'s own keys without a schema', () => {
    expect(plainFields({ prefix: 'x', label: 'l', nodeType: 't', icon: 'i', color: 'c', orgId: 'o', n: 1 }).map((f) => f.name)).toEqual([
      'prefix',
      'n',
    ]);
  });

  it.each([
    ['text stays text', '12', 'old', '12'],
    ['a number stays a number', '12', 3, 12],
    ['an object takes the JSON it reads', '{"a": [1]}', {}, { a: [1] }],
    ['text that is no JSON stays text', '{oops', {}, '{oops'],
    ['a missing value is text', 'true', undefined, 'true'],
    ['null stays null while the field stays empty', '', null, null],
    ['null takes the text written over it', 'x', null, 'x'],
  ])('%s', (_what, text, before, value) => {
    expect(fromPlainText(text, before)).toEqual(value);
  });

  it('reads json, number and start-node fields', () => {
    expect(fromJsonText('[1, 2]')).toEqual([1, 2]);
    expect(fromJsonText('plain')).toBe('plain');
    expect(fromNumberText(' ')).toBeUndefined();
    expect(fromNumberText('0.5')).toBe(0.5);
    expect(fromNumberText('x')).toBeUndefined();
    expect(startNodeLabel({ id: '0123456789', name: 'Вход', type: 'chat' })).toBe('Вход · Чат (01234567)');
    expect(startNodeLabel({ id: 'abc', type: 'channel' })).toBe('Канал (abc)');
  });
});
