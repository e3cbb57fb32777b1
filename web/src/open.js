// Answers that arrive after a view has closed change nothing: a view wraps each handler of an
// answer in the `whileOpen` this hook gives it, and the handler runs only while the view is open.
import { useEffect, useState } from "react";

export function useWhileOpen() {
  const [gate] = useState(() => {
    const g = { open: false };
    g.whileOpen = (handler) => (...args) => (g.open ? handler(...args) : undefined);
    return g;
  });
  useEffect(() => {
    gate.open = true;
    return () => {
      gate.open = false;
    };
  }, [gate]);
  return gate.whileOpen;
}
