// The dialogs opened over the interface: the add-agent dialog.
import { useState } from 'react';

export function useDialogs() {
  const [addOpen, setAddOpen] = useState(false);
  return { addOpen, openAdd: () => setAddOpen(true), closeAdd: () => setAddOpen(false) };
}
