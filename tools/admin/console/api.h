// The console's JSON API (the part under /api/ that passed the server's
// checks): an allow-list of the calls the pages make, each one mapped onto
// one route of the service with the fields it may carry. docs/console.md
// lists them.
#pragma once

#include <string>
#include <string_view>

#include "admin/console/export_job.h"
#include "admin/console/server.h"
#include "admin/console/service_link.h"

namespace quork::admin::console {

class Api {
 public:
  explicit Api(ServiceLink& link) : link_(link), export_(link) {}

  // `path` is the part after "/api" ("/status"); `body` JSON text or empty.
  Reply Handle(std::string_view method, std::string_view path, std::string_view body);

  // Ends a running export (the console is stopping).
  void Shutdown() { export_.Cancel(); }

 private:
  ServiceLink& link_;
  ExportJob export_;
};

}  // namespace quork::admin::console
