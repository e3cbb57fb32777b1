// The page's entry: fonts, styles, and the frame rendered into #root. No StrictMode: its doubled
// effects would send the preparation twice, and two runs would share the program's files.
import "@fontsource-variable/inter";
import "@fontsource/share-tech-mono";
import "./index.css";
import { createRoot } from "react-dom/client";
import { App } from "./App.jsx";

createRoot(document.getElementById("root")).render(<App />);
