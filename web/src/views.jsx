// The views that the frame shows under its header, each in its own module.
export { RecordView } from "./RecordView.jsx";

export { LibraryView } from "./LibraryView.jsx";

export { MeetingView } from "./MeetingView.jsx";

export { SettingsView } from "./SettingsView.jsx";

export { TourOverlay } from "./Tour.jsx";
