import { createContext, useContext } from "react";

// The translation context every view reads: {locale, setLocale, t}.
export const I18nContext = createContext(null);

export const useI18n = () => useContext(I18nContext);
