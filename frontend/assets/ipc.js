// The page's client for the command channel of the desktop shell.
const channel = window.__VELTROM_IPC__;

export const available = Boolean(channel);

// Calls a command; resolves with its result, rejects with its error text.
export function invoke(cmd, args = {}) {
  if (!channel) return Promise.reject("no command channel");
  return channel.invoke(cmd, args);
}

// Subscribes to an event of the back end; resolves with a function that ends the subscription.
export function listen(event, handler) {
  if (!channel) return Promise.reject("no command channel");
  return channel.listen(event, handler);
}
