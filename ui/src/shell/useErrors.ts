// The error page: the error that took the place of the interface, and whether its crash report went.
import { useState } from 'react';

export function useErrors() {
  const [pageError, setPageError] = useState<string | null>(null);
  const [reportSent, setReportSent] = useState(false);
  return { pageError, reportSent, setPageError, setReportSent };
}
