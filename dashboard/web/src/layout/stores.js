// The two stores as the component tree sees them, so that a test can mount the tree over its
// own stores.
import { createContext, useContext } from 'react';

export const StoresContext = createContext(null);

export function useStores() {
  return useContext(StoresContext);
}

export function useDashboard(selector) {
  return useContext(StoresContext).dashboard(selector);
}

export function useUi(selector) {
  return useContext(StoresContext).ui(selector);
}
