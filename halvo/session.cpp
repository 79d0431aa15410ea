#include "halvo/session.h"

#include "halvo/model.h"

namespace halvo {

Session::Session(const std::vector<std::pair<std::string, uint16_t>>& servers) {
  for (const auto& server : servers) {
    transports_.push_back(TransportFor(server.first, server.second));
    if (observer_ == nullptr) observer_ = transports_.back()->observer();
  }
  for (const auto& transport_ptr : transports_) {
    Transport* transport = transport_ptr.get();
    Observer* observer = transport->observer();
    for (ConfigSpec& config : transport->FetchCatalog()) {
      auto config_element = ModelBuilder::MakeConfig(config.name, observer);
      ElementData& config_data = ModelBuilder::Data(*config_element);
      for (LibrarySpec& library : config.libraries) {
        auto library_element = ModelBuilder::MakeLibrary(library.name, observer);
        ElementData& library_data = ModelBuilder::Data(*library_element);
        for (size_t t = 0; t < library.types.size(); ++t) {
          const std::string& type = library.types[t];
          MethodRef where;
          where.config = config.name;
          where.library = library.name;
          where.type = type;
          for (size_t earlier = 0; earlier < t; ++earlier) {
            if (library.types[earlier] == type) ++where.type_occurrence;
          }
          // The methods are kept as fetched; a method's objects are made
          // when it is first asked for, so a lookup on a large type makes one.
          // Before the whole type is needed, a lookup asks for the methods
          // of its name alone.
          auto loader = [transport, where](ElementData& type_data) {
            ModelBuilder::InstallMethods(
                type_data, transport->FetchWholeType(where.config, where.library, where.type,
                                                     where.type_occurrence));
          };
          auto type_element = ModelBuilder::MakeType(type, observer, loader);
          ElementData& type_data = ModelBuilder::Data(*type_element);
          type_data.make_method = [transport, observer, where](const MethodSpec& method, size_t i) {
            MethodRef ref = where;
            ref.index = static_cast<uint32_t>(i);
            ref.name = method.name;
            ref.handle = method.handle;
            return std::unique_ptr<ElementInterface>(
                ModelBuilder::MakeMethod(method, std::move(ref), transport, observer));
          };
          type_data.fetch_named = [transport, where](const std::string& name) {
            return transport->FetchMethodsNamed(where.config, where.library, where.type,
                                                where.type_occurrence, name);
          };
          library_data.children.push_back(std::move(type_element));
        }
        config_data.children.push_back(std::move(library_element));
      }
      configs_.push_back(std::move(config_element));
    }
  }
}

Session::~Session() {
  // The model goes before the transports its methods point to.
  configs_.clear();
}

}  // namespace halvo
