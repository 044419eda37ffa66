#include "QVHttpBase.h"

#include "DozeRAR_BaseDM.h"

TQVHttpBase::TQVHttpBase(TObject* AnOwner, TObject*) : FOwner(AnOwner) {}

TQVHttpBase::~TQVHttpBase() = default;

void TQVHttpBase::StartNewRequest() {
  ClearRequestXML();
}

void TQVHttpBase::MakeXMLRequest(const std::string& AXML, const std::string&) {
  // The WebDAV client builds its XML in UTF-8 and names that character set.
  FRequestBody = std::make_unique<TStringStream>(AXML);
}

void TQVHttpBase::SendRequest(const std::string& AMethod, const std::string& AUrl,
                              TQVHeaderLines* AResponseHeader, TStream* AResponseBody) {
  SendRequest(AMethod, AUrl, nullptr, AResponseHeader, AResponseBody);
}

void TQVHttpBase::ClearRequestXML() {
  FRequestBody.reset();
}

TdmDozeRAR_Base* TQVHttpBase::TrustAdapter() const {
  if (auto* A = dynamic_cast<TdmDozeRAR_Base*>(FOwner)) return A;
  if (auto* O = dynamic_cast<IQVHttpOwner*>(FOwner)) return O->HttpTrustAdapter();
  return nullptr;
}
