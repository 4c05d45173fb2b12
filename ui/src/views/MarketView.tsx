// The marketplace page (view "market"). The shell hands it these props; the catalogue, purchases and
// install jobs live here.
export interface MarketViewProps {
  signedIn: boolean;
  libraryEmpty: boolean;
  onInstalled: (id: string) => void;
}

export function MarketView(props: MarketViewProps) {
  return (
    <div className="qp-page" data-testid="market-view">
      {props.libraryEmpty && <div className="qp-hint">Установите первый QAC из маркета</div>}
      <h1 className="qp-page-title">Маркет</h1>
      <div className="qp-muted">Собери в PEXA из нод или возьми готового агента.</div>
    </div>
  );
}
