/*
 * Holds the known stocks, looks one up by symbol, and lays out the CONTRACT_DATA fields of one
 * record for it. The constructor builds the whole table once; find hands out pointers into that
 * vector, and contract_data_fields turns one found entry into the field list for the negotiated
 * version and the record number.
 */
#include "contracts.hpp"

#include <algorithm>

namespace tws_sim {

// The built-in entries go in first, so an extra symbol that repeats a built-in one is skipped by
// find below and the built-in data is kept.
ContractTable::ContractTable(const std::vector<std::string>& extra) {
    contracts_ = {
        {"ABAT", 512345678, "AMERICAN BATTERY TECHNOLOGY CO", "NASDAQ", "Industrial",
         "Environmental Control", "Environmental Control", "US02451V3096", 4.12},
        {"MSFT", 272093, "MICROSOFT CORP", "NASDAQ", "Technology", "Software",
         "Applications Software", "US5949181045", 415.25},
        {"AAPL", 265598, "APPLE INC", "NASDAQ", "Technology", "Computers", "Computers",
         "US0378331005", 190.10},
        {"CAFE", 600001, "CAF\\u00c9 HOLDINGS INC", "NYSE", "Consumer, Non-cyclical", "Food",
         "Food-Retail", "US1234567890", 23.40},
    };
    // Extra symbols get consecutive conIds from 700000 in list order; an empty or repeated one
    // takes no id, so extras {"X", "", "X", "Y"} give X 700000 and Y 700001, each with generic
    // data, an empty ISIN and a start price of 50.
    long long next_id = 700000;
    for (const auto& symbol : extra) {
        if (symbol.empty() || find(symbol)) {
            continue;
        }
        contracts_.push_back({symbol, next_id++, symbol + " INC", "NYSE", "Financial",
                              "Diversified Finan Serv", "Finance-Invest Bnkr/Brkr", "", 50.0});
    }
}

// A linear, case-sensitive exact match that returns the first hit, or nullptr for an unknown
// symbol.
const ContractInfo* ContractTable::find(const std::string& symbol) const {
    const auto it = std::find_if(contracts_.begin(), contracts_.end(),
                                 [&](const ContractInfo& c) { return c.symbol == symbol; });
    return it == contracts_.end() ? nullptr : &*it;
}

std::vector<std::string> contract_data_fields(const ContractInfo& info, long long req_id,
                                              int version, int record) {
    // A second record is the same stock listed on another primary exchange.
    const long long con_id = info.con_id + record;
    // The record number is added to the conId, so record 1 is conId + 1; any record other than 0
    // reports ARCA as its primary exchange.
    const std::string primary = record == 0 ? info.primary_exchange : "ARCA";
    std::vector<std::string> f;
    f.push_back(std::to_string(req_id));
    f.push_back(info.symbol);
    f.push_back("STK");
    f.push_back("");  // lastTradeDateOrContractMonth
    // Only this field depends on the version; the rest of the layout is the same for every
    // version.
    if (version >= 182) {
        f.push_back("");  // lastTradeDate
    }
    f.push_back("0");  // strike
    f.push_back("");   // right
    f.push_back("SMART");
    f.push_back("USD");
    f.push_back(info.symbol);  // localSymbol
    f.push_back("NMS");        // marketName
    f.push_back("NMS");        // tradingClass
    f.push_back(std::to_string(con_id));
    f.push_back("0.01");                                               // minTick
    f.push_back("");                                                   // multiplier
    f.push_back("ACTIVETIM,AD,ADJUST,ALERT,ALGO,ALLOC,LMT,MKT,STP");   // orderTypes
    f.push_back("SMART,AMEX,NYSE,CBOE,ISE,CHX,ARCA,NASDAQ,BATS,IEX");  // validExchanges
    f.push_back("1");                                                  // priceMagnifier
    f.push_back("0");                                                  // underConId
    f.push_back(info.long_name);
    f.push_back(primary);
    f.push_back("");  // contractMonth
    f.push_back(info.industry);
    f.push_back(info.category);
    f.push_back(info.subcategory);
    f.push_back("US/Eastern");
    f.push_back("20240102:0400-20240102:2000;20240103:0400-20240103:2000");  // tradingHours
    f.push_back("20240102:0930-20240102:1600;20240103:0930-20240103:1600");  // liquidHours
    f.push_back("");                                                         // evRule
    f.push_back("0");  // evMultiplier (unset would be the max double)
    // The security id list is a count followed by type/value pairs, so an empty ISIN (every extra
    // symbol) sends a count of 0 and no pairs.
    if (info.isin.empty()) {
        f.push_back("0");
    } else {
        f.push_back("1");
        f.push_back("ISIN");
        f.push_back(info.isin);
    }
    f.push_back("1");                              // aggGroup
    f.push_back("");                               // underSymbol
    f.push_back("");                               // underSecType
    f.push_back("26,26,26,26,26,26,26,26,26,26");  // marketRuleIds
    f.push_back("");                               // realExpirationDate
    f.push_back("COMMON");
    f.push_back("0.0001");  // minSize
    f.push_back("0.0001");  // sizeIncrement
    f.push_back("100");     // suggestedSizeIncrement
    return f;
}

}  // namespace tws_sim
