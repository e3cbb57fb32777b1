// The program's commands as the page sends them: one function each, with the arguments under the
// names the program reads. Each resolves with the command's result and rejects with its error text.
import { invoke } from "./shell.js";

// Start-up.
export const bootPlan = () => invoke("boot_plan");
// `locale`, sent with the first-run choice: the language the page shows, saved with that choice.
export const prepareLocalRuntime = (summaries, locale) =>
  invoke("prepare_local_runtime", locale === undefined ? { summaries } : { summaries, locale });

// Recording and import.
export const recorderStart = (sources) => invoke("recorder_start", { sources });
export const recorderStop = () => invoke("recorder_stop");
export const importAudio = (path) => invoke("import_audio", { path });

// Meetings.
export const listMeetings = (query) => invoke("list_meetings", { query });
export const getMeeting = (meetingId) => invoke("get_meeting", { meetingId });
export const deleteMeeting = (meetingId) => invoke("delete_meeting", { meetingId });
export const exportMeeting = (meetingId, format) => invoke("export_meeting", { meetingId, format });
export const startProcessing = (meetingId, force) => invoke("start_processing", { meetingId, force });
export const summarizeMeeting = (meetingId) => invoke("summarize_meeting", { meetingId });

// Settings and the local tools.
export const getSettings = () => invoke("get_settings");
export const setSettings = (settings) => invoke("set_settings", { settings });
export const modelInventory = () => invoke("model_inventory");
export const downloadWhisperModel = (name) => invoke("download_whisper_model", { name });
export const ensureSpeakers = () => invoke("ensure_speakers");
export const aiStatus = () => invoke("ai_status");
export const aiListModels = () => invoke("ai_list_models");
export const aiEnsureModel = (name) => invoke("ai_ensure_model", { name });
export const openLogsFolder = () => invoke("open_logs_folder");
export const openRecordingsFolder = () => invoke("open_recordings_folder");
