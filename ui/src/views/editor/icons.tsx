// Icon texts of node types (icon names or emoji) as icons of the icon set, for the palette and for the
// node cards, which read a few texts differently.
import {
  ArrowDownCircle,
  ArrowLeftRight,
  ArrowUpCircle,
  BookOpen,
  Bot,
  Box,
  Building2,
  Database,
  Globe,
  Hammer,
  MessageCircle,
  Mic,
  Microscope,
  Plug,
  Puzzle,
  Radio,
  Route,
  Server,
  Shield,
  Telescope,
  Wrench,
  Zap,
  type LucideIcon,
} from 'lucide-react';

// Emoji are compared without the variation selector, which some tables carry and some do not.
const key = (text: string) => text.replace(/\uFE0F/g, '');

const PALETTE_ICONS: Record<string, LucideIcon> = {
  Bot,
  '🤖': Bot,
  Radio,
  '📡': Radio,
  Puzzle,
  '🎭': Puzzle,
  BookOpen,
  Zap,
  Wrench,
  Server,
  '💾': Database,
  '🔌': Plug,
  [key('⛏️')]: Hammer,
  '🌐': Globe,
  Microphone: Mic,
  [key('🎙️')]: Mic,
  Route,
  Telescope,
  ArrowDownToCircle: ArrowDownCircle,
  ArrowUpFromCircle: ArrowUpCircle,
  ArrowLeftRight,
  '🏢': Box,
};

const CARD_ICONS: Record<string, LucideIcon> = {
  ...PALETTE_ICONS,
  '🏢': Building2,
  Building2,
  MessageCircle,
  '🔬': Microscope,
  [key('🛡️')]: Shield,
  Plug,
  BookOpenAlternate: BookOpen,
};

const own = (table: Record<string, LucideIcon>, text: string) =>
  Object.prototype.hasOwnProperty.call(table, key(text)) ? table[key(text)] : undefined;

/** A palette icon; other texts get the wrench in "tools" and the puzzle elsewhere. */
export function paletteIcon(text: string, category: string): LucideIcon {
  return own(PALETTE_ICONS, text) ?? (category === 'tools' ? Wrench : Puzzle);
}

/** A node-card icon; other texts get the bot. */
export function cardIcon(text: string): LucideIcon {
  return own(CARD_ICONS, text) ?? Bot;
}

/** The icon of a palette category button: the wrench for "tools", the puzzle for the others. */
export function categoryIcon(category: string): LucideIcon {
  return category === 'tools' ? Wrench : Puzzle;
}
