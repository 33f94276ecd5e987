// The contracts the simulator knows and the CONTRACT_DATA fields it sends for them.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tws_sim {

struct ContractInfo {
    std::string symbol;
    long long con_id = 0;
    std::string long_name;  // as sent: may hold \uXXXX escapes
    std::string primary_exchange;
    std::string industry;
    std::string category;
    std::string subcategory;
    std::string isin;
    double start_price = 50.0;
};

class ContractTable {
  public:
    // The built-in symbols plus `extra` ones with generic data.
    explicit ContractTable(const std::vector<std::string>& extra);
    const ContractInfo* find(const std::string& symbol) const;

  private:
    std::vector<ContractInfo> contracts_;
};

// The fields of one CONTRACT_DATA message after its id, for the negotiated version.
std::vector<std::string> contract_data_fields(const ContractInfo& info, long long req_id,
                                              int version, int record);

}  // namespace tws_sim
