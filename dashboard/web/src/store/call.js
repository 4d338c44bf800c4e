// How store actions reach the backend: through the store's RpcService once it is linked.
// Before that every call answers empty: no error and no data.

export async function vesk(get, operation, args) {
  return (await get().rpc?.vesk(operation, args)) ?? [];
}

export async function request(get, method, args) {
  return (await get().rpc?.request(method, args)) ?? [];
}

export const ignore = () => {};

// Runs an action without waiting for it; its failure is not reported.
export function start(promise) {
  Promise.resolve(promise).catch(ignore);
}
