// libcurl is opened at the first call of one of its functions instead of when the program is
// loaded: with the TLS, LDAP, SSH and RTMP libraries it brings along it adds tens of milliseconds
// to every start, and the first REST call comes after the page is up. The functions the REST
// client uses are defined here under their own names and forward to the library's, which are
// looked up once; the program is linked against libcurl's headers only.

#define CURL_DISABLE_TYPECHECK  // the names below are the functions, not the checking macros
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <string>

#include "core/fault.hpp"

namespace {

constexpr const char* kLibcurl = "libcurl.so.4";

void* libcurl() {
  // A failed open throws, so the next call tries again.
  static void* handle = [] {
    void* h = ::dlopen(kLibcurl, RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
      const char* why = ::dlerror();
      veltrom::core::fault(std::string("cannot load ") + kLibcurl + ": " + (why != nullptr ? why : "unknown error"));
    }
    return h;
  }();
  return handle;
}

template <typename F>
F lookup(const char* name) {
  void* symbol = ::dlsym(libcurl(), name);
  if (symbol == nullptr) veltrom::core::fault(std::string(kLibcurl) + " has no " + name);
  return reinterpret_cast<F>(symbol);
}

}  // namespace

// The library's own function of the same name, looked up at its first use.
#define VELTROM_LIBCURL(name) static const auto real = lookup<decltype(&::name)>(#name)

CURLcode curl_global_init(long flags) {
  VELTROM_LIBCURL(curl_global_init);
  return real(flags);
}

CURL* curl_easy_init() {
  VELTROM_LIBCURL(curl_easy_init);
  return real();
}

void curl_easy_cleanup(CURL* curl) {
  VELTROM_LIBCURL(curl_easy_cleanup);
  real(curl);
}

void curl_easy_reset(CURL* curl) {
  VELTROM_LIBCURL(curl_easy_reset);
  real(curl);
}

CURLcode curl_easy_perform(CURL* curl) {
  VELTROM_LIBCURL(curl_easy_perform);
  return real(curl);
}

const char* curl_easy_strerror(CURLcode code) {
  VELTROM_LIBCURL(curl_easy_strerror);
  return real(code);
}

// The one argument after the option is read with the type that the option's number range gives
// it, as libcurl reads it.
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  VELTROM_LIBCURL(curl_easy_setopt);
  va_list args;
  va_start(args, option);
  CURLcode result;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    result = real(curl, option, va_arg(args, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    result = real(curl, option, va_arg(args, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    result = real(curl, option, va_arg(args, void (*)()));
  } else if (option < CURLOPTTYPE_BLOB) {
    result = real(curl, option, va_arg(args, curl_off_t));
  } else {
    result = real(curl, option, va_arg(args, curl_blob*));
  }
  va_end(args);
  return result;
}

const curl_easyoption* curl_easy_option_by_id(CURLoption id) {
  VELTROM_LIBCURL(curl_easy_option_by_id);
  return real(id);
}

CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  VELTROM_LIBCURL(curl_easy_getinfo);
  va_list args;
  va_start(args, info);
  CURLcode result = real(curl, info, va_arg(args, void*));
  va_end(args);
  return result;
}

CURLSH* curl_share_init() {
  VELTROM_LIBCURL(curl_share_init);
  return real();
}

CURLSHcode curl_share_cleanup(CURLSH* share) {
  VELTROM_LIBCURL(curl_share_cleanup);
  return real(share);
}

CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
  VELTROM_LIBCURL(curl_share_setopt);
  va_list args;
  va_start(args, option);
  CURLSHcode result;
  switch (option) {
    case CURLSHOPT_SHARE:
    case CURLSHOPT_UNSHARE:
      result = real(share, option, va_arg(args, int));
      break;
    case CURLSHOPT_LOCKFUNC:
    case CURLSHOPT_UNLOCKFUNC:
      result = real(share, option, va_arg(args, void (*)()));
      break;
    default:
      result = real(share, option, va_arg(args, void*));
      break;
  }
  va_end(args);
  return result;
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  VELTROM_LIBCURL(curl_slist_append);
  return real(list, text);
}

void curl_slist_free_all(curl_slist* list) {
  VELTROM_LIBCURL(curl_slist_free_all);
  real(list);
}

curl_mime* curl_mime_init(CURL* curl) {
  VELTROM_LIBCURL(curl_mime_init);
  return real(curl);
}

void curl_mime_free(curl_mime* mime) {
  VELTROM_LIBCURL(curl_mime_free);
  real(mime);
}

curl_mimepart* curl_mime_addpart(curl_mime* mime) {
  VELTROM_LIBCURL(curl_mime_addpart);
  return real(mime);
}

CURLcode curl_mime_name(curl_mimepart* part, const char* name) {
  VELTROM_LIBCURL(curl_mime_name);
  return real(part, name);
}

CURLcode curl_mime_filename(curl_mimepart* part, const char* filename) {
  VELTROM_LIBCURL(curl_mime_filename);
  return real(part, filename);
}

CURLcode curl_mime_type(curl_mimepart* part, const char* mimetype) {
  VELTROM_LIBCURL(curl_mime_type);
  return real(part, mimetype);
}

CURLcode curl_mime_data(curl_mimepart* part, const char* data, size_t size) {
  VELTROM_LIBCURL(curl_mime_data);
  return real(part, data, size);
}

CURLcode curl_mime_data_cb(curl_mimepart* part, curl_off_t size, curl_read_callback read, curl_seek_callback seek,
                           curl_free_callback free, void* arg) {
  VELTROM_LIBCURL(curl_mime_data_cb);
  return real(part, size, read, seek, free, arg);
}

CURLU* curl_url() {
  VELTROM_LIBCURL(curl_url);
  return real();
}

void curl_url_cleanup(CURLU* url) {
  VELTROM_LIBCURL(curl_url_cleanup);
  real(url);
}

CURLUcode curl_url_set(CURLU* url, CURLUPart part, const char* content, unsigned int flags) {
  VELTROM_LIBCURL(curl_url_set);
  return real(url, part, content, flags);
}

const char* curl_url_strerror(CURLUcode code) {
  VELTROM_LIBCURL(curl_url_strerror);
  return real(code);
}
