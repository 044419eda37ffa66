#include "QVHttpBase.h"

#include "DozeRAR_BaseDM.h"
#include "QVHttpCIS.h"
#include "QVHttpSBB.h"
#include "QVHttpSynapse.h"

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

std::unique_ptr<TQVHttpBase> MakeQVHttpClient(int32_t LibNum, TObject* AnOwner) {
  if (LibNum == 2) return std::make_unique<TQVHttpSBB>(AnOwner, nullptr);
  if (LibNum == 3) return std::make_unique<TQVHttpSynapse>(AnOwner, nullptr);
  return std::make_unique<TQVHttpCIS>(AnOwner, nullptr);
}
