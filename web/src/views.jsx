// The views that the frame shows under its header. Each is a stand-in until its own module lands;
// the props are the ones the frame hands over.
export { RecordView } from "./RecordView.jsx";

export { LibraryView } from "./LibraryView.jsx";

export { MeetingView } from "./MeetingView.jsx";

export { SettingsView } from "./SettingsView.jsx";

export { TourOverlay } from "./Tour.jsx";
