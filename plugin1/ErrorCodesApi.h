// The page's named error codes: one read-only number per published code.
#pragma once

#include "FB/BrowserHost.h"
#include "FB/JSAPIAuto.h"

#include <boost/shared_ptr.hpp>

namespace palisor {

class ErrorCodesApi : public FB::JSAPIAuto {
public:
    explicit ErrorCodesApi(const boost::shared_ptr<FB::BrowserHost>& host);
    ~ErrorCodesApi() override;
};

}  // namespace palisor
